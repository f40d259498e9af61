// The unistroke recogniser. Angles are radians; the search interval is +-15 (+-45 with
// rotation invariance) and stops once narrower than 3.
#include "gesture/GeometricRecognizer.h"

#include <cfloat>
#include <cmath>

#include "gesture/SampleGestures.h"

namespace DollarRecognizer {

namespace {

// Scores a drawn stroke against stored templates. Templates and strokes pass through the same
// normalizePath, which gives them comparable point counts, size and centre, so points can be
// compared index by index. bestAngleDistance then turns the stroke about its centroid, looking for
// the angle with the smallest mean distance, and recognize turns the smallest distance of the
// templates into a score. Templates are normalised when added, so the rotation setting should be
// chosen before that.
inline double dist(double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  return std::sqrt(dx * dx + dy * dy);
}

inline Point2D rotated(const Point2D& p, const Point2D& c, double cosA, double sinA) {
  return Point2D((p.x - c.x) * cosA - (p.y - c.y) * sinA + c.x,
                 (p.x - c.x) * sinA + (p.y - c.y) * cosA + c.y);
}

}  // namespace

// The half diagonal of the 250 square is about 176.78, the distance at which a score reaches 0. It
// has to change together with m_squareSize. The golden ratio value is about 0.618.
GeometricRecognizer::GeometricRecognizer()
    : m_halfDiagonal(0.5 * std::sqrt(250.0 * 250.0 + 250.0 * 250.0)),
      m_angleRange(15.0),
      m_anglePrecision(2.0),
      m_goldenRatio(0.5 * (-1.0 + std::sqrt(5.0))),
      m_numPointsInGesture(128),
      m_squareSize(250),
      m_rotationInvariance(false) {
  setRotationInvariance(false);
}

// Templates already stored are not normalised again, so after a change they would be compared with
// strokes prepared differently.
void GeometricRecognizer::setRotationInvariance(bool on) {
  m_rotationInvariance = on;
  m_angleRange = on ? 45.0 : 15.0;
}

// Names are not checked for duplicates; several templates may share one and each is compared. The
// return value is 0 in every case.
int GeometricRecognizer::addTemplate(std::string name, Path2D points) {
  m_templates.emplace_back(std::move(name), normalizePath(std::move(points)));
  return 0;
}

void GeometricRecognizer::loadTemplates() {
  SampleGestures samples;
  addTemplate("Caret", samples.getGestureCaret());
  addTemplate("CheckMark", samples.getGestureCheckMark());
  addTemplate("Circle", samples.getGestureCircle());
  addTemplate("Rectangle", samples.getGestureRectangle());
  addTemplate("Triangle", samples.getGestureTriangle());
  addTemplate("V", samples.getGestureV());
}

double GeometricRecognizer::getDistance(Point2D a, Point2D b) {
  return dist(a.x, a.y, b.x, b.y);
}

double GeometricRecognizer::pathLength(Path2D points) {
  double len = 0;
  for (size_t i = 1; i < points.size(); ++i)
    len += dist(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y);
  return len;
}

// Pairs run to the end of the shorter path but the sum is divided by the size of a. With three
// points in a, two in b and distances 3 and 6, the result is 9 / 3 = 3.
double GeometricRecognizer::pathDistance(Path2D a, Path2D b) {
  double sum = 0;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) sum += dist(a[i].x, a[i].y, b[i].x, b[i].y);
  return sum / static_cast<double>(a.size());
}

// Needs at least one point, since an empty path would divide zero by zero.
Point2D GeometricRecognizer::centroid(Path2D points) {
  double x = 0, y = 0;
  for (const Point2D& p : points) {
    x += p.x;
    y += p.y;
  }
  double n = static_cast<double>(points.size());
  return Point2D(x / n, y / n);
}

Rectangle GeometricRecognizer::boundingBox(Path2D points) {
  // The maxima start at -DBL_MAX because DBL_MIN is the smallest positive normal double, not the
  // lowest value.
  double minX = DBL_MAX, minY = DBL_MAX, maxX = -DBL_MAX, maxY = -DBL_MAX;
  for (const Point2D& p : points) {
    if (p.x < minX) minX = p.x;
    if (p.x > maxX) maxX = p.x;
    if (p.y < minY) minY = p.y;
    if (p.y > maxY) maxY = p.y;
  }
  if (points.empty()) return Rectangle{0, 0, 0, 0};
  return Rectangle{minX, minY, maxX - minX, maxY - minY};
}

Path2D GeometricRecognizer::resample(Path2D points) {
  Path2D out;
  if (points.empty()) return out;
  const size_t n = static_cast<size_t>(m_numPointsInGesture);
  // 128 points have 127 gaps between them, so a path 254 long gets a point every 2 units.
  const double interval = pathLength(points) / static_cast<double>(n - 1);
  double acc = 0;
  out.reserve(n + 1);
  out.push_back(points[0]);
  // prev plays the point inserted into the path: the next segment starts there.
  Point2D prev = points[0];
  // i moves on only when a segment is used up; after an insertion the rest of the same segment is
  // measured again from the new point.
  for (size_t i = 1; i < points.size();) {
    const Point2D& cur = points[i];
    double d = dist(prev.x, prev.y, cur.x, cur.y);
    if (acc + d >= interval) {
      // Rounding could keep placing points at the same spot; a path never needs more than n.
      if (out.size() >= n) break;
      // acc is the length walked since the last placed point. With interval 2, acc 1 and a segment
      // of 4, t is 0.25, so the new point lies 1 unit along it.
      double t = (interval - acc) / d;
      Point2D q(prev.x + t * (cur.x - prev.x), prev.y + t * (cur.y - prev.y));
      out.push_back(q);
      prev = q;
      acc = 0;
    } else {
      acc += d;
      prev = cur;
      ++i;
    }
  }
  // Rounding can leave the final step just short of the interval, which would lose the last point.
  if (out.size() == n - 1) out.push_back(points.back());
  return out;
}

// Turns the path until the centroid lies level with the first point, to its right in x. From (0,0)
// with centroid (1,1), theta is 45 degrees and the first point moves to about (-0.41, 1).
Path2D GeometricRecognizer::rotateToZero(Path2D points) {
  if (points.empty()) return points;
  Point2D c = centroid(points);
  double theta = std::atan2(c.y - points[0].y, c.x - points[0].x);
  return rotateBy(std::move(points), -theta);
}

Path2D GeometricRecognizer::rotateBy(Path2D points, double angle) {
  Point2D c = centroid(points);
  double cosA = std::cos(angle), sinA = std::sin(angle);
  for (Point2D& p : points) p = rotated(p, c, cosA, sinA);
  return points;
}

// Width and height are stretched separately, so proportions are lost: a 100 by 50 stroke is scaled
// by 2.5 and 5.
Path2D GeometricRecognizer::scaleToSquare(Path2D points) {
  Rectangle box = boundingBox(points);
  const double size = static_cast<double>(m_squareSize);
  // Each axis on its own, on the raw coordinates.
  const double sx = size / box.width, sy = size / box.height;
  // The box corner is not subtracted, so scaling also shifts the path; translateToOrigin has to
  // follow.
  for (Point2D& p : points) {
    p.x = p.x * sx;
    p.y = p.y * sy;
  }
  return points;
}

Path2D GeometricRecognizer::translateToOrigin(Path2D points) {
  Point2D c = centroid(points);
  for (Point2D& p : points) {
    p.x -= c.x;
    p.y -= c.y;
  }
  return points;
}

// The order matters. Resampling spaces points along the shape as drawn, rotation must precede
// scaling because the bounding box depends on orientation, and centring comes last because scaling
// moves the centroid.
Path2D GeometricRecognizer::normalizePath(Path2D points) {
  points = resample(std::move(points));
  if (m_rotationInvariance) points = rotateToZero(std::move(points));
  points = scaleToSquare(std::move(points));
  return translateToOrigin(std::move(points));
}

// Gives what rotateBy followed by pathDistance would, without building a rotated path. c must be
// the centroid of points; the caller computes it once, as it is the same for every angle.
double GeometricRecognizer::distanceAt(const Path2D& points, const Path2D& tmpl, double angle, Point2D c) {
  const double cosA = std::cos(angle), sinA = std::sin(angle);
  const size_t n = points.size() < tmpl.size() ? points.size() : tmpl.size();
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    Point2D p = rotated(points[i], c, cosA, sinA);
    sum += dist(p.x, p.y, tmpl[i].x, tmpl[i].y);
  }
  return sum / static_cast<double>(points.size());
}

double GeometricRecognizer::distanceAtAngle(Path2D points, GestureTemplate aTemplate, double angle) {
  return pathDistance(rotateBy(std::move(points), angle), aTemplate.points);
}

double GeometricRecognizer::distanceAtBestAngle(Path2D points, GestureTemplate aTemplate) {
  return bestAngleDistance(points, aTemplate.points);
}

// Golden-section search: two inner angles split the interval, and the side with the larger
// distance is cut off. Over +-15 they start at about -3.54 and 3.54. The result is the better of
// the last two, which is the true minimum only if the distance has a single dip in the interval.
double GeometricRecognizer::bestAngleDistance(const Path2D& points, const Path2D& t, double* angle) const {
  double cx = 0, cy = 0;
  for (const Point2D& p : points) {
    cx += p.x;
    cy += p.y;
  }
  const Point2D c(cx / static_cast<double>(points.size()), cy / static_cast<double>(points.size()));
  const double phi = m_goldenRatio;
  double a = -m_angleRange, b = m_angleRange;
  double x1 = phi * a + (1.0 - phi) * b;
  double f1 = distanceAt(points, t, x1, c);
  double x2 = (1.0 - phi) * a + phi * b;
  double f2 = distanceAt(points, t, x2, c);
  // The cast drops the fraction, so a width of 2.7 counts as 2 and ends the loop. From 30 the
  // widths run 18.54, 11.46, 7.08, 4.38, 2.71: five passes.
  while (std::abs(static_cast<int>(b - a)) > m_anglePrecision) {
    // Since 0.618 squared equals 1 - 0.618, the surviving inner angle falls exactly where the next
    // pass needs one. Its distance is reused and each pass measures just one new angle.
    if (f1 < f2) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = phi * a + (1.0 - phi) * b;
      f1 = distanceAt(points, t, x1, c);
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = (1.0 - phi) * a + phi * b;
      f2 = distanceAt(points, t, x2, c);
    }
  }
  if (angle) *angle = f2 < f1 ? x2 : x1;
  return f2 < f1 ? f2 : f1;
}

std::vector<TemplateMatch> GeometricRecognizer::matchAll(Path2D points) {
  std::vector<TemplateMatch> out;
  if (m_templates.empty()) return out;
  points = normalizePath(std::move(points));
  for (const GestureTemplate& t : m_templates) {
    TemplateMatch m;
    m.name = t.name;
    m.distance = bestAngleDistance(points, t.points, &m.angle);
    // Distance 0 scores 1, about 88.39 scores 0.5, and more than the half diagonal scores below 0.
    m.score = 1.0 - m.distance / m_halfDiagonal;
    out.push_back(m);
  }
  return out;
}

RecognitionResult GeometricRecognizer::recognize(Path2D points) {
  if (m_templates.empty()) return RecognitionResult("Unknown", 0.0);
  points = normalizePath(std::move(points));
  double best = DBL_MAX;
  int bestIndex = -1;
  for (size_t i = 0; i < m_templates.size(); ++i) {
    double d = bestAngleDistance(points, m_templates[i].points);
    if (d < best) {  // strictly: the earlier template wins a tie
      best = d;
      bestIndex = static_cast<int>(i);
    }
  }
  // Reached when no distance compared below DBL_MAX, as with NaN, which fails every such
  // comparison. The score differs from the 0.0 given without templates, so callers should go by
  // the name.
  if (bestIndex < 0) return RecognitionResult("Unknown", 1.0);
  return RecognitionResult(m_templates[bestIndex].name, 1.0 - best / m_halfDiagonal);
}

}  // namespace DollarRecognizer
