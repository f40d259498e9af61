// The gesture manager: y flip at the window height captured at start-up.
#include "gesture/GeometricMgr.h"

#include "app/modules.h"
#include "gesture/StrokeFile.h"
#include "platform/director.h"
#include "platform/file_utils.h"
#include "platform/point.h"

// Collects the points of one stroke, has them recognised and keeps the stroke with its result.
// init must come before the first point, since it loads the templates and captures the height used
// for the flip; loadTemplates appends, so a second init on the same object would store them twice.
// recognize ends a stroke, and saveStroke then writes that stroke and result together.
void GeometricMgr::init() {
  m_recognizer.loadTemplates();
  m_points.clear();
  platform::Size win = platform::Director::getInstance()->getWinSize();
  m_winWidth = win.width;
  m_winHeight = win.height;
}

void GeometricMgr::initGeometricRecognizer() {
  m_points.clear();
}

void GeometricMgr::addPointToGeometric(const platform::Point* point) {
  if (!point) return;
  // With a window height of 640, an engine y of 100 is stored as 540.
  m_points.emplace_back(static_cast<double>(point->x), static_cast<double>(m_winHeight - point->y));
}

void GeometricMgr::recognize() {
  if (m_points.size() < 2)
    m_result = DollarRecognizer::RecognitionResult("Unknown", 0.0);
  else
    m_result = m_recognizer.recognize(m_points);
  // The swap keeps the stroke for saveStroke, and the clear drops the one before it. A second
  // recognize without new points therefore gives "Unknown" and an empty last stroke.
  m_lastStroke.swap(m_points);
  m_points.clear();
}

bool GeometricMgr::saveStroke(const std::string& name, std::string* err, std::string* where) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    if (err) *err = "no usable file name";
    return false;
  }
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  std::string path = fu->isAbsolutePath(name) ? name : fu->getWritablePath() + name;
  // Set before writing, so the caller has the path even when the write fails.
  if (where) *where = path;
  return DollarRecognizer::writeStrokeFile(path, m_lastStroke, m_winHeight, m_result, err);
}

GeometricMgr* getGeometricMgr() {
  return Singleton<GeometricMgr>::instance();
}

void teardownGeometricMgr() {
  Singleton<GeometricMgr>::instance()->release();
  Singleton<GeometricMgr>::destroyInstance();
}
