// The sample strokes behind the recogniser's six built-in templates.
#pragma once
#include "gesture/GeometricRecognizer.h"

namespace DollarRecognizer {

class SampleGestures {
 public:
  Path2D getGestureCaret();
  Path2D getGestureCheckMark();
  Path2D getGestureCircle();
  Path2D getGestureRectangle();
  Path2D getGestureTriangle();
  Path2D getGestureV();
};

}  // namespace DollarRecognizer
