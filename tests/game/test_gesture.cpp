// Gestures: the sample strokes against their summary, recognition of each sample, the
// degenerate strokes, the tie rule, and the manager's y flip and result handling.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/modules.h"
#include "gesture/GeometricMgr.h"
#include "gesture/GeometricRecognizer.h"
#include "gesture/SampleGestures.h"
#include "gesture/StrokeFile.h"
#include "platform/director.h"
#include "platform/point.h"

using namespace DollarRecognizer;

namespace {

struct Summary {
  const char* name;
  Path2D (SampleGestures::*get)();
  size_t count;
  Point2D first, last;
  double minX, maxX, minY, maxY;
};

const std::vector<Summary>& summaries() {
  static const std::vector<Summary> s = {
      {"Caret", &SampleGestures::getGestureCaret, 54, {79, 245}, {182, 257}, 79, 182, 124, 257},
      {"CheckMark", &SampleGestures::getGestureCheckMark, 49, {91, 185}, {173, 118}, 91, 177, 112, 233},
      {"Circle", &SampleGestures::getGestureCircle, 44, {127, 141}, {126, 139}, 82, 182, 129, 224},
      {"Rectangle", &SampleGestures::getGestureRectangle, 82, {78, 149}, {76, 133}, 76, 201, 128, 239},
      {"Triangle", &SampleGestures::getGestureTriangle, 66, {137, 139}, {136, 148}, 60, 206, 139, 239},
      {"V", &SampleGestures::getGestureV, 47, {89, 164}, {166, 146}, 89, 166, 146, 244},
  };
  return s;
}

Path2D sample(const Summary& s) {
  SampleGestures g;
  return (g.*s.get)();
}

// Index of the point with the extreme coordinate (first one found).
size_t argExtreme(const Path2D& p, bool useX, bool wantMax) {
  size_t best = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    double v = useX ? p[i].x : p[i].y, b = useX ? p[best].x : p[best].y;
    if (wantMax ? v > b : v < b) best = i;
  }
  return best;
}

}  // namespace

TEST(SampleGestures, MatchTheirSummary) {
  for (const Summary& s : summaries()) {
    Path2D p = sample(s);
    ASSERT_EQ(p.size(), s.count) << s.name;
    EXPECT_EQ(p.front().x, s.first.x) << s.name;
    EXPECT_EQ(p.front().y, s.first.y) << s.name;
    EXPECT_EQ(p.back().x, s.last.x) << s.name;
    EXPECT_EQ(p.back().y, s.last.y) << s.name;
    GeometricRecognizer r;
    Rectangle box = r.boundingBox(p);
    EXPECT_EQ(box.x, s.minX) << s.name;
    EXPECT_EQ(box.x + box.width, s.maxX) << s.name;
    EXPECT_EQ(box.y, s.minY) << s.name;
    EXPECT_EQ(box.y + box.height, s.maxY) << s.name;
    for (const Point2D& q : p) {
      EXPECT_EQ(q.x, std::floor(q.x)) << s.name;
      EXPECT_EQ(q.y, std::floor(q.y)) << s.name;
    }
  }
}

TEST(SampleGestures, HaveTheDescribedShapes) {
  SampleGestures g;
  // Caret: the peak (top, y down) is in the middle of the stroke, near (126, 124).
  Path2D caret = g.getGestureCaret();
  size_t peak = argExtreme(caret, false, false);
  EXPECT_GT(peak, 10u);
  EXPECT_LT(peak, caret.size() - 10);
  EXPECT_NEAR(caret[peak].x, 126, 3);

  // Check mark: goes down to its bottom, then up to its top near (177, 112), then a short hook.
  Path2D check = g.getGestureCheckMark();
  size_t bottom = argExtreme(check, false, true), top = argExtreme(check, false, false);
  EXPECT_LT(bottom, top);
  EXPECT_EQ(check[top].x, 177);
  EXPECT_GE(check.size() - 1 - top, 1u);
  EXPECT_LE(check.size() - 1 - top, 4u);

  // Circle: counter-clockwise on screen (y down), i.e. a negative shoelace sum in that frame.
  Path2D circle = g.getGestureCircle();
  double area = 0;
  for (size_t i = 0; i + 1 < circle.size(); ++i)
    area += circle[i].x * circle[i + 1].y - circle[i + 1].x * circle[i].y;
  EXPECT_LT(area, 0);
  EXPECT_LT(circle[1].x, circle[0].x);  // sets off to the left over the top

  // Rectangle: down the left side first, then the bottom, the right side, the top.
  Path2D rect = g.getGestureRectangle();
  size_t maxY = argExtreme(rect, false, true), maxX = argExtreme(rect, true, true),
         minY = argExtreme(rect, false, false);
  EXPECT_LT(maxY, maxX);
  EXPECT_LT(maxX, minY);

  // Triangle: from the apex (the top) to the bottom left, then the base to the right.
  Path2D tri = g.getGestureTriangle();
  EXPECT_EQ(argExtreme(tri, false, false), 0u);
  EXPECT_LT(argExtreme(tri, true, false), argExtreme(tri, true, true));

  // V: the bottom point near (140, 244) sits between the two arms.
  Path2D v = g.getGestureV();
  size_t vb = argExtreme(v, false, true);
  EXPECT_NEAR(v[vb].x, 140, 3);
  EXPECT_GT(vb, 5u);
  EXPECT_LT(vb, v.size() - 5);
}

TEST(GeometricRecognizer, EverySampleIsRecognisedAsItself) {
  GeometricRecognizer r;
  r.loadTemplates();
  ASSERT_EQ(r.templates().size(), 6u);
  for (const Summary& s : summaries()) {
    RecognitionResult res = r.recognize(sample(s));
    EXPECT_EQ(res.name, s.name);
    EXPECT_GT(res.score, 0.97) << s.name;
    EXPECT_LT(res.score, 1.0) << s.name;  // angle 0 is never evaluated exactly
  }
  // Templates loaded twice: every sample twice, same results.
  GeometricRecognizer twice;
  twice.loadTemplates();
  twice.loadTemplates();
  EXPECT_EQ(twice.templates().size(), 12u);
  for (const Summary& s : summaries()) {
    RecognitionResult a = r.recognize(sample(s)), b = twice.recognize(sample(s));
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.score, b.score);
  }
}

TEST(GeometricRecognizer, PositionAndSizeDoNotMatter) {
  GeometricRecognizer r;
  r.loadTemplates();
  for (const Summary& s : summaries()) {
    Path2D p = sample(s);
    for (Point2D& q : p) q = Point2D(q.x * 2.5 + 500, q.y * 2.5 - 40);
    RecognitionResult res = r.recognize(p);
    EXPECT_EQ(res.name, s.name);
    EXPECT_GT(res.score, 0.97) << s.name;
  }
}

TEST(GeometricRecognizer, DegenerateStrokes) {
  GeometricRecognizer none;
  RecognitionResult empty = none.recognize(SampleGestures().getGestureV());
  EXPECT_EQ(empty.name, "Unknown");
  EXPECT_EQ(empty.score, 0.0);

  GeometricRecognizer r;
  r.loadTemplates();
  struct Case {
    const char* name;
    Path2D points;
  };
  const std::vector<Case> cases = {
      {"horizontal", {{10, 50}, {60, 50}, {120, 50}}},
      {"vertical", {{10, 5}, {10, 80}}},
      {"identical points", {{7, 7}, {7, 7}, {7, 7}}},
      {"one point", {{3, 4}}},
      {"no points", {}},
      {"not a number", {{NAN, 1}, {2, 3}, {4, 9}}},
  };
  for (const Case& c : cases) {
    RecognitionResult res = r.recognize(c.points);
    EXPECT_EQ(res.name, "Unknown") << c.name;
    EXPECT_EQ(res.score, 1.0) << c.name;
  }
}

TEST(GeometricRecognizer, EarliestTemplateWinsATie) {
  GeometricRecognizer r;
  Path2D v = SampleGestures().getGestureV();
  r.addTemplate("first", v);
  r.addTemplate("second", v);
  EXPECT_EQ(r.recognize(v).name, "first");
  GeometricRecognizer swapped;
  swapped.addTemplate("second", v);
  swapped.addTemplate("first", v);
  EXPECT_EQ(swapped.recognize(v).name, "second");
}

TEST(GeometricRecognizer, NormalisedPaths) {
  GeometricRecognizer r;
  for (const Summary& s : summaries()) {
    Path2D n = r.normalizePath(sample(s));
    EXPECT_EQ(n.size(), 128u) << s.name;
    Rectangle box = r.boundingBox(n);
    EXPECT_NEAR(box.width, 250, 1e-9) << s.name;
    EXPECT_NEAR(box.height, 250, 1e-9) << s.name;
    Point2D c = r.centroid(n);
    EXPECT_NEAR(c.x, 0, 1e-9) << s.name;
    EXPECT_NEAR(c.y, 0, 1e-9) << s.name;
    // Resampled points are evenly spaced along the path.
    Path2D rs = r.resample(sample(s));
    double step = r.pathLength(sample(s)) / 127;
    for (size_t i = 1; i + 1 < rs.size(); ++i) EXPECT_LE(r.getDistance(rs[i - 1], rs[i]), step + 1e-9);
  }
  // The search interval follows rotation invariance; results stay sane with it on.
  GeometricRecognizer inv;
  inv.setRotationInvariance(true);
  EXPECT_TRUE(inv.rotationInvariance());
  inv.loadTemplates();
  EXPECT_EQ(inv.recognize(SampleGestures().getGestureCircle()).name, "Circle");
}

// matchAll is what recognize weighs: its first smallest distance is recognize's result.
TEST(GeometricRecognizer, MatchAllAgreesWithRecognize) {
  GeometricRecognizer rec;
  rec.loadTemplates();
  for (const Summary& s : summaries()) {
    Path2D raw = sample(s);
    for (Point2D& p : raw) p.x = 300 - p.x;  // mirrored: some other template wins
    RecognitionResult r = rec.recognize(raw);
    std::vector<TemplateMatch> all = rec.matchAll(raw);
    ASSERT_EQ(all.size(), 6u);
    size_t best = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].name, rec.templates()[i].name);
      EXPECT_DOUBLE_EQ(all[i].score, 1.0 - all[i].distance / 176.7766952966369);
      if (all[i].distance < all[best].distance) best = i;
      // the angle is one the distance was measured at
      EXPECT_DOUBLE_EQ(rec.distanceAtAngle(rec.normalizePath(raw), rec.templates()[i], all[i].angle),
                       all[i].distance);
    }
    EXPECT_EQ(r.name, all[best].name) << s.name;
    EXPECT_EQ(r.score, all[best].score) << s.name;
  }
  EXPECT_TRUE(GeometricRecognizer().matchAll(sample(summaries()[0])).empty());
}

TEST(StrokeFile, RoundTripsEveryDigit) {
  Path2D pts = {{0.1, 1.0 / 3}, {-2.5e-7, 1e300}, {123456.789012345, -0.0}};
  std::string path = testing::TempDir() + "stroke_rt.txt", err;
  ASSERT_TRUE(writeStrokeFile(path, pts, 640, RecognitionResult("Circle", 0.25), &err)) << err;
  Path2D back;
  ASSERT_TRUE(readStrokeFile(path, &back, &err)) << err;
  ASSERT_EQ(back.size(), pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(back[i].x, pts[i].x);
    EXPECT_EQ(back[i].y, pts[i].y);
  }
  EXPECT_FALSE(
      writeStrokeFile(testing::TempDir() + "no/such/dir/s.txt", pts, 640, RecognitionResult(), &err));
  EXPECT_NE(err.find("no/such/dir/s.txt"), std::string::npos) << err;

  struct Case {
    const char* text;
    bool ok;
    size_t count;
    const char* why;
  } cases[] = {
      {"", true, 0, ""},
      {"# only a comment\n\n  \t\n", true, 0, ""},
      {"1 2\r\n3\t4\n  # indented comment\n5 6", true, 3, ""},
      {"1 2\n3\n", false, 0, "line 2: expected two numbers"},
      {"1 2 3\n", false, 0, "line 1: expected two numbers"},
      {"x y\n", false, 0, "line 1"},
      {"1,2\n", false, 0, "line 1"},
      {"1 2\n1e999 4\n", false, 0, "line 2: coordinates must be finite"},
      {"nan 2\n", false, 0, "line 1: coordinates must be finite"},
      {"1 -inf\n", false, 0, "line 1: coordinates must be finite"},
  };
  for (const Case& c : cases) {
    Path2D out;
    std::string why;
    EXPECT_EQ(parseStroke(c.text, &out, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out.size(), c.count) << c.text;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

TEST(GeometricMgr, FlipsYAtTheWindowHeight) {
  platform::GLView* view = platform::GLView::shared();
  view->setDesignResolutionSize(1136, 640, 0);
  platform::Director::getInstance()->setOpenGLView(view);
  GeometricMgr* mgr = getGeometricMgr();
  EXPECT_EQ(mgr, Singleton<GeometricMgr>::instance());
  EXPECT_EQ(mgr->windowHeight(), 640.0f);
  EXPECT_STREQ(mgr->getRecognizeResultName(), "Unknown");
  EXPECT_EQ(mgr->getRecognizeResultScore(), 0.0f);

  platform::Point p(10.5f, 100.25f);
  mgr->addPointToGeometric(&p);
  mgr->addPointToGeometric(nullptr);
  ASSERT_EQ(mgr->points().size(), 1u);
  EXPECT_EQ(mgr->points()[0].x, 10.5);
  EXPECT_EQ(mgr->points()[0].y, 539.75);

  // One point: Unknown and 0, and the points are gone afterwards.
  mgr->recognize();
  EXPECT_STREQ(mgr->getRecognizeResultName(), "Unknown");
  EXPECT_EQ(mgr->getRecognizeResultScore(), 0.0f);
  EXPECT_TRUE(mgr->points().empty());

  // A sample fed in engine coordinates (y up) comes back as itself.
  for (const Summary& s : summaries()) {
    mgr->initGeometricRecognizer();
    for (const Point2D& q : sample(s)) {
      platform::Point e(static_cast<float>(q.x), static_cast<float>(640 - q.y));
      mgr->addPointToGeometric(&e);
    }
    mgr->recognize();
    EXPECT_STREQ(mgr->getRecognizeResultName(), s.name);
    EXPECT_GT(mgr->getRecognizeResultScore(), 0.97f) << s.name;
    EXPECT_TRUE(mgr->points().empty());
  }
  // No new points: the next recognition is Unknown and 0 again.
  mgr->recognize();
  EXPECT_STREQ(mgr->getRecognizeResultName(), "Unknown");
  EXPECT_EQ(mgr->getRecognizeResultScore(), 0.0f);

  // saveStroke writes what the last recognize() saw, after the flip, with its result.
  mgr->initGeometricRecognizer();
  platform::Point a(1, 2), b(30.5f, 2), c(30.5f, 40);
  mgr->addPointToGeometric(&a);
  mgr->addPointToGeometric(&b);
  mgr->addPointToGeometric(&c);
  mgr->recognize();
  std::string err, path = testing::TempDir() + "mgr_stroke.txt";
  ASSERT_TRUE(mgr->saveStroke(path, &err)) << err;
  Path2D saved;
  ASSERT_TRUE(readStrokeFile(path, &saved, &err)) << err;
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[1].x, 30.5);
  EXPECT_EQ(saved[2].y, 600.0);
  GeometricRecognizer again;
  again.loadTemplates();
  EXPECT_EQ(static_cast<float>(again.recognize(saved).score), mgr->getRecognizeResultScore());
  EXPECT_FALSE(mgr->saveStroke("", &err));

  // initGeometricRecognizer drops the points but keeps the last result.
  mgr->initGeometricRecognizer();
  mgr->addPointToGeometric(&p);
  mgr->initGeometricRecognizer();
  EXPECT_TRUE(mgr->points().empty());

  teardownGeometricMgr();
  EXPECT_FALSE(Singleton<GeometricMgr>::hasInstance());
  teardownGeometricMgr();
  EXPECT_FALSE(Singleton<GeometricMgr>::hasInstance());
  platform::Director::destroyInstance();
}
