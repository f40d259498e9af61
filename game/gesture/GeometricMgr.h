// GeometricMgr: collects one stroke in engine coordinates (y up), recognises it against
// the six sample templates and keeps the last result.
#pragma once
#include <string>
#include <vector>

#include "app/Singleton.h"
#include "gesture/GeometricRecognizer.h"

namespace platform {
struct Point;
}

class GeometricMgr : public Singleton<GeometricMgr> {
 public:
  GeometricMgr() = default;
  void init() override;
  void release() override {}

  void initGeometricRecognizer();
  void addPointToGeometric(const platform::Point* point);
  void recognize();
  const char* getRecognizeResultName() const { return m_result.name.c_str(); }
  float getRecognizeResultScore() const { return static_cast<float>(m_result.score); }
  // Writes the stroke the last recognize() was given (in the recogniser's frame) and its
  // result as a stroke file; a relative name is taken in the writable directory.
  // *path (when given) receives the file written.
  bool saveStroke(const std::string& name, std::string* err, std::string* path = nullptr);
  const std::vector<DollarRecognizer::Point2D>& lastStroke() const { return m_lastStroke; }

  const std::vector<DollarRecognizer::Point2D>& points() const { return m_points; }
  float windowWidth() const { return m_winWidth; }
  float windowHeight() const { return m_winHeight; }
  DollarRecognizer::GeometricRecognizer& recognizer() { return m_recognizer; }

 private:
  DollarRecognizer::GeometricRecognizer m_recognizer;
  std::vector<DollarRecognizer::Point2D> m_points;
  std::vector<DollarRecognizer::Point2D> m_lastStroke;  // what the last recognize() saw
  DollarRecognizer::RecognitionResult m_result;
  float m_winWidth = 0, m_winHeight = 0;
};

GeometricMgr* getGeometricMgr();
