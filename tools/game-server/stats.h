// game-server's counters: one block per event loop, written only by its loop and
// summed by whoever prints the stats line; the lines every thread writes.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace gs {

// Why a connection was closed; the texts are the close lines' and the stats line's.
enum CloseReason {
  CLOSE_PEER,
  CLOSE_READ_ERROR,
  CLOSE_WRITE_ERROR,
  CLOSE_BAD_CHECK,
  CLOSE_BAD_CONST,
  CLOSE_CANNOT_START,
  CLOSE_MALFORMED,
  CLOSE_TOO_LARGE,
  CLOSE_TRANSFORM,
  CLOSE_ENCODE,
  CLOSE_AFTER,
  CLOSE_HANDSHAKE_TIMEOUT,
  CLOSE_IDLE_TIMEOUT,
  CLOSE_SHUTDOWN,
  CLOSE_REASONS
};
const char* reasonText(CloseReason r);

// One loop's counters, on cache lines of their own. Only the owning loop writes
// (plain load and store, no locked add); readers see each value whole.
struct alignas(64) LoopStats {
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> messagesIn{0};
  std::atomic<uint64_t> messagesOut{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> closes[CLOSE_REASONS] = {};

  static void add(std::atomic<uint64_t>& c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static void sub(std::atomic<uint64_t>& c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  }
};

// "stats connections=N ... closed=N (REASON=N, ...)" over all loops.
std::string statsLine(const std::vector<const LoopStats*>& loops);

// "game-server: TEXT" on stderr, one write per line.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gs
