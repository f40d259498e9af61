// game-server's stats line and log lines.
#include "stats.h"

#include <cstdarg>
#include <cstdio>

namespace gs {

// Turns the loops' counters and the close reasons into text, and writes log lines to stderr.
// statsLine sums one LoopStats per event loop with relaxed loads, so its totals are a reading
// taken while the loops run on, not one instant across all of them. It takes the names of the
// close reasons from reasonText, and say formats independently of both.
const char* reasonText(CloseReason r) {
  // Indexed by the enum's value, so the texts must stay in CloseReason's order; a reason added
  // without its text would leave a null pointer at the end.
  static const char* const kTexts[CLOSE_REASONS] = {"peer closed",
                                                    "read error",
                                                    "write error",
                                                    "bad handshake: check value",
                                                    "bad handshake: constant",
                                                    "cannot start the stream",
                                                    "malformed message",
                                                    "message too large",
                                                    "transform failed",
                                                    "cannot encode the echo",
                                                    "close-after",
                                                    "handshake timeout",
                                                    "idle timeout",
                                                    "shutdown"};
  return r >= 0 && r < CLOSE_REASONS ? kTexts[r] : "?";
}

std::string statsLine(const std::vector<const LoopStats*>& loops) {
  uint64_t conns = 0, in = 0, out = 0, bin = 0, bout = 0, queued = 0, closed = 0;
  uint64_t closes[CLOSE_REASONS] = {};
  for (const LoopStats* s : loops) {
    conns += s->connections.load(std::memory_order_relaxed);
    in += s->messagesIn.load(std::memory_order_relaxed);
    out += s->messagesOut.load(std::memory_order_relaxed);
    bin += s->bytesIn.load(std::memory_order_relaxed);
    bout += s->bytesOut.load(std::memory_order_relaxed);
    queued += s->queued.load(std::memory_order_relaxed);
    for (int r = 0; r < CLOSE_REASONS; ++r) {
      // Loaded once and added to both sums, so closed equals the total of the reasons printed
      // after it.
      uint64_t n = s->closes[r].load(std::memory_order_relaxed);
      closes[r] += n;
      closed += n;
    }
  }
  // Seven 20-digit numbers and 82 characters of labels make 222, so the head is not cut.
  char head[320];
  snprintf(
      head, sizeof head,
      "stats connections=%llu messages_in=%llu messages_out=%llu bytes_in=%llu bytes_out=%llu queued=%llu "
      "closed=%llu",
      (unsigned long long)conns, (unsigned long long)in, (unsigned long long)out, (unsigned long long)bin,
      (unsigned long long)bout, (unsigned long long)queued, (unsigned long long)closed);
  std::string line(head);
  const char* sep = " (";
  for (int r = 0; r < CLOSE_REASONS; ++r) {
    if (closes[r] == 0) continue;
    line += sep;
    line += reasonText(static_cast<CloseReason>(r));
    line += "=" + std::to_string(closes[r]);
    sep = ", ";
  }
  // closed is above 0 exactly when the loop above opened the parenthesis: 3 and 1 give "closed=4
  // (peer closed=3, idle timeout=1)".
  if (closed > 0) line += ")";
  return line;
}

void say(const char* fmt, ...) {
  char line[600];
  int n = snprintf(line, sizeof line, "game-server: ");
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
  va_end(ap);
  size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  // vsnprintf returns the length it wanted, not what it stored. For a text of 1000 characters len
  // would be 1013; it is cut to 598, where the newline replaces the terminator.
  if (len > sizeof line - 2) len = sizeof line - 2;
  line[len++] = '\n';
  fwrite(line, 1, len, stderr);
}

}  // namespace gs
