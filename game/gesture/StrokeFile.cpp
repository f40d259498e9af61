// Stroke files: write with every digit a double has, so a stroke read back scores the same.
#include "gesture/StrokeFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/whole_file.h"

namespace DollarRecognizer {

// Saves a stroke as text and reads it back. Writing goes to a temporary file that replaces the
// target once every byte is out, so a failed write leaves an earlier file as it was. Window height
// and result are written as '#' lines, which parseStroke skips, so only the points return.
// readStrokeFile loads the text, leaves the parsing to parseStroke and puts the path before its
// message.
bool writeStrokeFile(const std::string& path, const Path2D& points, double windowHeight,
                     const RecognitionResult& result, std::string* err) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    if (err) *err = "no usable file name";
    return false;
  }
  // Written next to the target and renamed, so a reader never sees half a stroke.
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) {
    if (err) *err = path + ": " + strerror(errno);
    return false;
  }
  fprintf(f, "# gesture stroke: %zu points, \"x y\" per line, recogniser frame (y down)\n", points.size());
  fprintf(f, "# flipped at window height %.17g\n", windowHeight);
  fprintf(f, "# result %s %.17g\n", result.name.c_str(), result.score);
  for (const Point2D& p : points) fprintf(f, "%.17g %.17g\n", p.x, p.y);
  // Flushing here brings out errors such as a full disk before the rename.
  bool ok = fflush(f) == 0 && !ferror(f);
  // Kept now because fclose and remove may overwrite errno.
  int saved = errno;
  // fclose stands first so that it runs even when ok is already false.
  ok = (fclose(f) == 0) && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    remove(tmp.c_str());
    if (err) *err = path + ": " + strerror(saved ? saved : EIO);
  }
  return ok;
}

// Points are cleared at the start, and after a failure they hold the lines read before the bad
// one. Text without any point lines succeeds with an empty stroke.
bool parseStroke(const std::string& text, Path2D* points, std::string* err) {
  points->clear();
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Skipped lines are counted too, so the number in a message matches a text editor.
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const char* s = line.c_str() + first;
    char* end = nullptr;
    double x = strtod(s, &end);
    // strtod leaves end at its start when it finds no number. "12" therefore fails at y, and "1 2
    // x" fails below because text remains after the second number.
    bool ok = end != s;
    const char* s2 = end;
    double y = ok ? strtod(s2, &end) : 0;
    ok = ok && end != s2;
    if (ok) {
      while (*end == ' ' || *end == '\t') ++end;
      ok = *end == '\0';
    }
    if (!ok) {
      if (err) *err = "line " + std::to_string(n) + ": expected two numbers \"x y\", got \"" + line + "\"";
      return false;
    }
    // A touch position is finite; inf or nan would turn every score into nan.
    if (!std::isfinite(x) || !std::isfinite(y)) {
      if (err) *err = "line " + std::to_string(n) + ": coordinates must be finite, got \"" + line + "\"";
      return false;
    }
    points->emplace_back(x, y);
  }
  return true;
}

bool readStrokeFile(const std::string& path, Path2D* points, std::string* err) {
  std::string all;
  if (!platform::readWholeFile(path, &all)) {
    if (err) *err = path + ": " + strerror(errno);
    return false;
  }
  // parseStroke reports into a local string, so the path can be added and err may still be null.
  std::string e;
  if (!parseStroke(all, points, &e)) {
    if (err) *err = path + ": " + e;
    return false;
  }
  return true;
}

}  // namespace DollarRecognizer
