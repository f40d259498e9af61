// Unistroke recogniser: resample, scale to a square, centre, and compare with each
// template at the best rotation found by a golden-section search.
#pragma once
#include <string>
#include <vector>

namespace DollarRecognizer {

struct Point2D {
  double x = 0, y = 0;
  Point2D() = default;
  Point2D(double px, double py) : x(px), y(py) {}
};

typedef std::vector<Point2D> Path2D;

struct GestureTemplate {
  std::string name;
  Path2D points;  // normalised
  GestureTemplate(std::string n, Path2D p) : name(std::move(n)), points(std::move(p)) {}
};

struct RecognitionResult {
  std::string name = "Unknown";
  double score = 0;
  RecognitionResult() = default;
  RecognitionResult(std::string n, double s) : name(std::move(n)), score(s) {}
};

// One template's side of a recognition: its smallest distance over the searched angles,
// the angle (radians) where that was found, and the score the distance gives.
struct TemplateMatch {
  std::string name;
  double distance = 0;
  double angle = 0;
  double score = 0;
};

struct Rectangle {
  double x, y, width, height;
};

class GeometricRecognizer {
 public:
  GeometricRecognizer();

  void setRotationInvariance(bool on);
  bool rotationInvariance() const { return m_rotationInvariance; }
  int addTemplate(std::string name, Path2D points);
  void loadTemplates();
  const std::vector<GestureTemplate>& templates() const { return m_templates; }
  RecognitionResult recognize(Path2D points);
  // What recognize() weighs: every template against the normalised stroke, in template
  // order (recognize picks the first with the smallest distance).
  std::vector<TemplateMatch> matchAll(Path2D points);

  double getDistance(Point2D a, Point2D b);
  double pathLength(Path2D points);
  double pathDistance(Path2D a, Path2D b);
  Point2D centroid(Path2D points);
  Rectangle boundingBox(Path2D points);
  Path2D resample(Path2D points);
  Path2D rotateToZero(Path2D points);
  Path2D rotateBy(Path2D points, double angle);
  Path2D scaleToSquare(Path2D points);
  Path2D translateToOrigin(Path2D points);
  Path2D normalizePath(Path2D points);
  double distanceAtAngle(Path2D points, GestureTemplate aTemplate, double angle);
  double distanceAtBestAngle(Path2D points, GestureTemplate aTemplate);

 private:
  // Copy-free forms of the steps above, used by recognize().
  static double distanceAt(const Path2D& points, const Path2D& tmpl, double angle, Point2D c);
  double bestAngleDistance(const Path2D& points, const Path2D& tmpl, double* angle = nullptr) const;

  double m_halfDiagonal;
  double m_angleRange;
  double m_anglePrecision;
  double m_goldenRatio;
  int m_numPointsInGesture;
  int m_squareSize;
  bool m_rotationInvariance;
  std::vector<GestureTemplate> m_templates;
};

}  // namespace DollarRecognizer
