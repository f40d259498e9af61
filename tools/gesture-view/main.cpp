// gesture-view: draws the recogniser's six templates, or a recorded stroke over the
// template it matched after the recogniser's own normalisation, as SVG.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gesture/GeometricRecognizer.h"
#include "gesture/SampleGestures.h"
#include "gesture/StrokeFile.h"

using DollarRecognizer::GeometricRecognizer;
using DollarRecognizer::Path2D;
using DollarRecognizer::Point2D;

namespace {

// Goes to standard output with exit code 0 for -h, and to standard error with exit code 2 for a
// bad command line. The exit codes in its last line are the values main returns, so the two change
// together.
const char kUsage[] =
    "usage: gesture-view templates [-o FILE]\n"
    "       gesture-view stroke STROKE-FILE [-o FILE]\n"
    "\n"
    "Pictures of what the gesture recogniser (GeometricMgr) compares, as SVG.\n"
    "\n"
    "  templates     the six templates as their sample strokes were drawn (y down, as on\n"
    "                screen): the shape, a dot at the start point, arrows along the\n"
    "                drawing direction, the name\n"
    "  stroke FILE   a stroke file (written by GeometricMgr:saveStroke, or by hand: one\n"
    "                \"x y\" pair per line in drawing order, y down; '#' lines are comments):\n"
    "                the stroke as drawn, and the stroke over its best template after the\n"
    "                recogniser's normalisation (resampled to 128 points, scaled to a 250 x\n"
    "                250 square, centred), with the score against every template\n"
    "\n"
    "options:\n"
    "  -o FILE       write the SVG to FILE (default: standard output); with stroke, the\n"
    "                scores are then printed on standard output, one template per line\n"
    "  -h, --help    this text\n"
    "\n"
    "exit codes: 0 done, 1 a file cannot be read or written, 2 bad command line.\n";

// Same order as the list samples() returns: templatesSvg pairs the two by index, so a template
// added, dropped or moved in one must be changed in the other.
const char* const kNames[] = {"Caret", "CheckMark", "Circle", "Rectangle", "Triangle", "V"};

std::vector<Path2D> samples() {
  DollarRecognizer::SampleGestures s;
  return {s.getGestureCaret(),     s.getGestureCheckMark(), s.getGestureCircle(),
          s.getGestureRectangle(), s.getGestureTriangle(),  s.getGestureV()};
}

// Seventeen significant digits are enough to read back exactly the same double, at the price of
// forms like 0.10000000000000001. It serves the data attributes, the summary and stroke
// coordinates, where the value itself matters.
std::string num(double v) {
  char b[64];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Short form for drawing (pixels need no more).
std::string px(double v) {
  // Four decimals always put a point in a finite number, so stripping zeros stops there and never
  // eats into the whole part: 380.0000 becomes "380." and then "380", and 12.5000 becomes "12.5".
  char b[64];
  snprintf(b, sizeof b, "%.4f", v);
  std::string s(b);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.00001 prints as "-0.0000" and is cut down to "-0".
  return s == "-0" ? "0" : s;
}

// Works character by character, so the ampersands it adds are not escaped again. The apostrophe is
// left alone, which means attributes holding this text must be in double quotes.
std::string xmlText(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<')
      o += "&lt;";
    else if (c == '>')
      o += "&gt;";
    else if (c == '&')
      o += "&amp;";
    else if (c == '"')
      o += "&quot;";
    else
      o += c;
  }
  return o;
}

// The search runs over radians, whole turns included: say what the turn amounts to.
std::string angleText(double rad) {
  // The remainder lies between minus and plus half a turn: 6.5 rad is 0.217 past a whole turn and
  // is shown as +12.4 deg.
  double deg = std::remainder(rad, 2 * M_PI) * 180 / M_PI;
  char b[96];
  snprintf(b, sizeof b, "%.3f rad = %+.1f deg", rad, deg);
  return b;
}

struct Box {
  double minX, minY, maxX, maxY;
};

// An empty path gives a box of zeros. Otherwise the box starts at the first point, not at the
// origin, which would wrongly be included for a stroke drawn far from it.
Box boxOf(const Path2D& p) {
  Box b{0, 0, 0, 0};
  if (p.empty()) return b;
  b = {p[0].x, p[0].y, p[0].x, p[0].y};
  for (const Point2D& q : p) {
    b.minX = std::fmin(b.minX, q.x);
    b.maxX = std::fmax(b.maxX, q.x);
    b.minY = std::fmin(b.minY, q.y);
    b.maxY = std::fmax(b.maxY, q.y);
  }
  return b;
}

// Maps path coordinates into a square of side `size` at (ox, oy), keeping proportions.
struct View {
  // Here (ox, oy) is the screen position where the path point (cx, cy) lands, that is the middle
  // of the square and not its corner.
  double ox, oy, k, cx, cy;  // screen = (p - c) * k + o
  double sx(double x) const { return (x - cx) * k + ox; }
  double sy(double y) const { return (y - cy) * k + oy; }
};

// The longer side of the box fills 80% of the square and the box centre goes to the square's
// centre. A 100 x 50 box in a square of 260 gets k = 208 / 100 = 2.08 and is drawn 208 x 104, with
// 26 left over at each end of the long side.
View fit(const Box& b, double ox, double oy, double size) {
  double w = b.maxX - b.minX, h = b.maxY - b.minY;
  double ext = std::fmax(w, h);
  // A single point, or points that all coincide, have no extent to divide by; scale 1 still puts
  // them in the middle of the square.
  double k = ext > 0 && std::isfinite(ext) ? (size * 0.8) / ext : 1;
  return View{ox + size / 2, oy + size / 2, k, (b.minX + b.maxX) / 2, (b.minY + b.maxY) / 2};
}

// The stroke drawn in its own coordinates inside a group that places it, so the numbers in
// the picture are the stroke's own: a polyline, a dot at the start, arrows along the way.
void drawStroke(std::string& svg, const Path2D& p, const View& v, const char* cls, const char* colour,
                bool dashed, int arrows) {
  if (p.empty()) return;
  double k = v.k;
  // SVG applies these from right to left: move the centre to the origin, scale, then move to the
  // screen position, the same mapping as View::sx and sy. The scale is written with num because px
  // would turn a very small one, such as 0.00003 for a huge stroke, into 0.
  svg += "  <g class=\"" + std::string(cls) + "\" transform=\"translate(" + px(v.ox) + " " + px(v.oy) +
         ") scale(" + num(k) + ") translate(" + px(-v.cx) + " " + px(-v.cy) + ")\">\n";
  // Sizes are divided by k because the group's scale multiplies them again, so the line stays 2.5
  // wide on screen whatever the size of the stroke. The class and colour are inserted unescaped
  // and must be plain attribute text.
  svg += "    <polyline class=\"path\" fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"" +
         px(2.5 / k) + "\" stroke-linejoin=\"round\" stroke-linecap=\"round\"" +
         (dashed ? " stroke-dasharray=\"" + px(6 / k) + " " + px(4 / k) + "\"" : std::string()) +
         " points=\"";
  for (size_t i = 0; i < p.size(); ++i) svg += (i ? " " : "") + num(p[i].x) + "," + num(p[i].y);
  svg += "\"/>\n";
  svg += "    <circle class=\"start\" cx=\"" + num(p[0].x) + "\" cy=\"" + num(p[0].y) + "\" r=\"" +
         px(6 / k) + "\" fill=\"" + colour + "\"/>\n";
  // Arrows at even distances along the stroke, each on the segment it points along.
  double total = 0;
  for (size_t i = 1; i < p.size(); ++i) total += std::hypot(p[i].x - p[i - 1].x, p[i].y - p[i - 1].y);
  // A stroke without length has no direction to point along, and the divisions by d below need
  // one. The negated test also catches NaN. The group is already open, so it has to be closed
  // before leaving.
  if (!(total > 0) || !std::isfinite(total)) {
    svg += "  </g>\n";
    return;
  }
  // Half an arrow's length, 7 on screen: the tip and the base lie this far on either side of the
  // middle point.
  const double a = 7 / k;
  // The segment and the length run before it carry over from one arrow to the next. Arrow
  // positions only grow, so the stroke is walked once.
  size_t seg = 1;
  double run = 0;
  for (int n = 0; n < arrows; ++n) {
    // The middle of the n-th of equal shares: five arrows on a length of 100 stand at 10, 30, 50,
    // 70 and 90.
    double at = total * (n + 0.5) / arrows;
    while (seg < p.size()) {
      double d = std::hypot(p[seg].x - p[seg - 1].x, p[seg].y - p[seg - 1].y);
      // Repeated points make segments of zero length. They are stepped over, so d is above zero
      // when the direction is computed.
      if (d > 0 && run + d >= at) break;
      run += d;
      ++seg;
    }
    if (seg >= p.size()) break;
    const Point2D& s0 = p[seg - 1];
    const Point2D& s1 = p[seg];
    double d = std::hypot(s1.x - s0.x, s1.y - s0.y);
    // How far along the segment the arrow sits: with 8 run before a segment of length 4, an arrow
    // at 10 gets t = 0.5.
    double t = (at - run) / d;
    double ux = (s1.x - s0.x) / d, uy = (s1.y - s0.y) / d;
    double mx = s0.x + t * (s1.x - s0.x), my = s0.y + t * (s1.y - s0.y);
    double tipX = mx + ux * a, tipY = my + uy * a;
    // The base corners are offset along (-uy, ux), the direction turned by a right angle, by 0.7
    // of the half length to each side.
    double bx = mx - ux * a, by = my - uy * a;
    svg += "    <polygon class=\"arrow\" data-segment=\"" + std::to_string(seg - 1) + "\" fill=\"" + colour +
           "\" points=\"" + num(tipX) + "," + num(tipY) + " " + num(bx - uy * a * 0.7) + "," +
           num(by + ux * a * 0.7) + " " + num(bx + uy * a * 0.7) + "," + num(by - ux * a * 0.7) + "\"/>\n";
  }
  svg += "  </g>\n";
}

// Leaves the svg element open; the caller appends the closing tag. The white rectangle is there
// because an SVG has no background of its own.
std::string header(double w, double h) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         px(w) + "\" height=\"" + px(h) + "\" viewBox=\"0 0 " + px(w) + " " + px(h) +
         "\" font-family=\"sans-serif\" font-size=\"14\">\n  <rect width=\"100%\" height=\"100%\" "
         "fill=\"white\"/>\n";
}

// Only s is escaped. The extra attributes go in as they are, so they must start with a space and
// have their values escaped by the caller.
std::string text(double x, double y, const std::string& s, const std::string& extra = "") {
  return "  <text x=\"" + px(x) + "\" y=\"" + px(y) + "\"" + extra + ">" + xmlText(s) + "</text>\n";
}

std::string templatesSvg() {
  const double cell = 260, titleH = 30;
  std::vector<Path2D> paths = samples();
  // Room for three columns and two rows below a 30 high heading, 780 x 610 in all. A seventh
  // template would fall below the picture and past the end of kNames.
  std::string svg = header(3 * cell, 2 * (cell + titleH) + 30);
  svg += text(
      10, 22,
      "Gesture templates: the dot marks the start, arrows show the drawing direction (y down, as on screen)",
      " font-size=\"13\"");
  for (size_t i = 0; i < paths.size(); ++i) {
    // Column from the remainder, row from the whole division: i = 4 is column 1, row 1, so its
    // cell starts at (260, 320).
    double ox = (i % 3) * cell, oy = 30 + (i / 3) * (cell + titleH);
    svg += "  <rect x=\"" + px(ox + 4) + "\" y=\"" + px(oy + 4) + "\" width=\"" + px(cell - 8) +
           "\" height=\"" + px(cell + titleH - 8) + "\" fill=\"none\" stroke=\"#ccc\"/>\n";
    svg += "  <g class=\"template\" data-name=\"" + std::string(kNames[i]) + "\">\n";
    View v = fit(boxOf(paths[i]), ox, oy + titleH, cell);
    drawStroke(svg, paths[i], v, "sample", "#1f5fbf", false, 5);
    svg += text(ox + 14, oy + 26, kNames[i], " class=\"name\" font-weight=\"bold\" font-size=\"18\"");
    svg += "  </g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

// The picture and the same results as plain lines: one "result" line, then one "score" line per
// template with full-precision numbers.
struct StrokeReport {
  std::string svg;
  std::string summary;
};

StrokeReport strokeSvg(const Path2D& raw, const std::string& label) {
  GeometricRecognizer rec;
  rec.loadTemplates();
  // The gesture manager's own rule: fewer than two points are not recognised at all.
  DollarRecognizer::RecognitionResult best =
      raw.size() < 2 ? DollarRecognizer::RecognitionResult("Unknown", 0.0) : rec.recognize(raw);
  std::vector<DollarRecognizer::TemplateMatch> all;
  // Stays empty for fewer than two points, so no best index is found, no scores are listed and the
  // comparison panel shows a message instead.
  if (raw.size() >= 2) all = rec.matchAll(raw);
  int bestIndex = -1;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].name == best.name && bestIndex < 0) bestIndex = static_cast<int>(i);

  const double cell = 380, top = 56;
  StrokeReport r;
  std::string& svg = r.svg;
  svg = header(2 * cell + 440, cell + top + 50);
  svg += text(10, 22, label, " font-size=\"13\"");
  svg += text(10, 44, "result: " + best.name + " " + num(best.score),
              " class=\"result\" data-name=\"" + xmlText(best.name) + "\" data-score=\"" + num(best.score) +
                  "\" font-weight=\"bold\"");
  r.summary = "result " + best.name + " " + num(best.score) + "\n";

  // As drawn.
  svg += text(14, top + 18, "as drawn (" + std::to_string(raw.size()) + " points)");
  svg += "  <rect x=\"4\" y=\"" + px(top) + "\" width=\"" + px(cell - 8) + "\" height=\"" + px(cell - 8) +
         "\" fill=\"none\" stroke=\"#ccc\"/>\n";
  drawStroke(svg, raw, fit(boxOf(raw), 0, top + 10, cell), "stroke-raw", "#c0392b", false, 5);

  // As compared: both normalised, in one frame; the stroke also turned by the best angle.
  double ox = cell;
  svg += "  <rect x=\"" + px(ox + 4) + "\" y=\"" + px(top) + "\" width=\"" + px(cell - 8) + "\" height=\"" +
         px(cell - 8) + "\" fill=\"none\" stroke=\"#ccc\"/>\n";
  if (bestIndex >= 0) {
    // The index was found in the list from matchAll and is used here on templates(), so both must
    // keep the same order.
    const Path2D& tmpl = rec.templates()[static_cast<size_t>(bestIndex)].points;
    Path2D norm = rec.normalizePath(raw);
    Path2D turned = rec.rotateBy(norm, all[static_cast<size_t>(bestIndex)].angle);
    // A fixed frame instead of a fitted one, so template, stroke and turned stroke share one scale
    // and origin and their distances can be compared by eye.
    Box b{-150, -150, 150, 150};
    View v = fit(b, ox, top + 10, cell);
    svg += text(ox + 14, top + 18, "as compared: normalised, over " + best.name);
    drawStroke(svg, tmpl, v, "template", "#999999", false, 6);
    drawStroke(svg, norm, v, "stroke", "#c0392b", false, 6);
    drawStroke(svg, turned, v, "stroke-turned", "#e67e22", true, 0);
    // The recogniser pairs the i-th point of the stroke with the i-th of the template:
    // a few of those pairs, which is why drawing direction and start point matter.
    svg += "  <g class=\"pairs\" stroke=\"#2c7a2c\" stroke-width=\"0.8\">\n";
    // Every eighth pair, 16 lines for 128 points. These lines stand outside the groups drawStroke
    // makes, so their ends are converted to screen coordinates here.
    for (size_t i = 0; i < turned.size() && i < tmpl.size(); i += 8)
      svg += "    <line x1=\"" + px(v.sx(turned[i].x)) + "\" y1=\"" + px(v.sy(turned[i].y)) + "\" x2=\"" +
             px(v.sx(tmpl[i].x)) + "\" y2=\"" + px(v.sy(tmpl[i].y)) + "\"/>\n";
    svg += "  </g>\n";
    svg += text(ox + 14, top + cell + 8, "grey: template   red: stroke   green: points paired",
                " font-size=\"12\"");
    svg += text(
        ox + 14, top + cell + 26,
        "dashed: stroke turned by the best angle, " + angleText(all[static_cast<size_t>(bestIndex)].angle),
        " font-size=\"12\"");
  } else {
    svg += text(ox + 14, top + 40,
                raw.size() < 2 ? "fewer than two points: not recognised"
                               : "cannot be normalised (no width or no height): no template matches",
                " font-size=\"12\"");
  }

  // Scores, in template order (a tie goes to the earlier one).
  double tx = 2 * cell + 10;
  svg += text(tx, top + 18, "score against every template", " font-weight=\"bold\"");
  svg += text(tx, top + 36, "1 - distance / 176.78 (distance at the best angle)", " font-size=\"11\"");
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    std::string line =
        m.name + "  " + px(m.score) + "  (distance " + px(m.distance) + ", " + angleText(m.angle) + ")";
    svg += text(tx, top + 62 + 22.0 * static_cast<double>(i), line,
                " class=\"score\" data-name=\"" + m.name + "\" data-score=\"" + num(m.score) +
                    "\" data-distance=\"" + num(m.distance) + "\" data-angle=\"" + num(m.angle) + "\"" +
                    " font-size=\"12\"" + (static_cast<int>(i) == bestIndex ? " font-weight=\"bold\"" : ""));
    r.summary += "score " + m.name + " " + num(m.score) + " distance " + num(m.distance) + " angle " +
                 num(m.angle) + "\n";
  }
  svg += "</svg>\n";
  return r;
}

bool writeOut(const std::string& path, const std::string& data) {
  // An empty path means standard output. Flushing here makes a failed write show up in the result,
  // and so in the exit code, instead of being lost at exit.
  if (path.empty()) return fwrite(data.data(), 1, data.size(), stdout) == data.size() && fflush(stdout) == 0;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "gesture-view: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // The file is closed first so that this happens even after a short write. Buffered data may only
  // reach the disk now, so a failing close counts as a failed write.
  ok = fclose(f) == 0 && ok;
  if (!ok) fprintf(stderr, "gesture-view: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Words and options may come in any order. The last -o wins, and it takes the next argument as
  // it stands, even one starting with a dash.
  std::vector<std::string> words;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "-o") {
      if (i + 1 >= argc) {
        fprintf(stderr, "gesture-view: -o needs a file name\n");
        return 2;
      }
      out = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "gesture-view: unknown option '%s'\n\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      words.push_back(a);
    }
  }
  if (words.size() == 1 && words[0] == "templates") return writeOut(out, templatesSvg()) ? 0 : 1;
  if (words.size() == 2 && words[0] == "stroke") {
    Path2D pts;
    std::string err;
    if (!DollarRecognizer::readStrokeFile(words[1], &pts, &err)) {
      fprintf(stderr, "gesture-view: %s\n", err.c_str());
      return 1;
    }
    // These two cases only warn: the picture is still drawn, with the reason in its second panel,
    // and the exit code stays 0 if it can be written.
    if (pts.size() < 2)
      fprintf(stderr, "gesture-view: %s: %zu point(s): a stroke needs two or more to be recognised\n",
              words[1].c_str(), pts.size());
    else if (std::all_of(pts.begin(), pts.end(), [&](const Point2D& p) { return p.x == pts[0].x && p.y == pts[0].y; }))
      fprintf(stderr, "gesture-view: %s: every point is the same: the stroke has no size to scale\n",
              words[1].c_str());
    StrokeReport r = strokeSvg(pts, "stroke " + words[1]);
    if (!writeOut(out, r.svg)) return 1;
    // Without -o the SVG itself is on standard output, and score lines after it would spoil the
    // document.
    if (!out.empty()) fputs(r.summary.c_str(), stdout);
    return 0;
  }
  // Reached by each command line that matched neither form above; nothing has been drawn or
  // written by then.
  if (words.empty())
    fprintf(stderr, "gesture-view: say what to draw: templates, or stroke FILE\n\n%s", kUsage);
  else if (words[0] == "stroke" && words.size() == 1)
    fprintf(stderr, "gesture-view: stroke needs a stroke file\n\n%s", kUsage);
  else
    fprintf(stderr, "gesture-view: unknown command '%s'\n\n%s", words[0].c_str(), kUsage);
  return 2;
}
