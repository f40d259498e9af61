// Stroke files: the points of one stroke as text, one "x y" pair per line, in the
// recogniser's frame (y down), so a stroke a game saw can be looked at again later.
#pragma once
#include <string>

#include "gesture/GeometricRecognizer.h"

namespace DollarRecognizer {

// Writes points (and, as comments, the window height used for the flip and the result
// they gave). False with *err set when the file cannot be written.
bool writeStrokeFile(const std::string& path, const Path2D& points, double windowHeight,
                     const RecognitionResult& result, std::string* err);

// Reads a stroke file: '#' lines and blank lines are skipped, every other line is two
// decimal numbers. False with *err naming the line when a line is not that.
bool readStrokeFile(const std::string& path, Path2D* points, std::string* err);
bool parseStroke(const std::string& text, Path2D* points, std::string* err);

}  // namespace DollarRecognizer
