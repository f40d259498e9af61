// One HTTP(S) GET through libcurl's easy interface: the only place the update code talks
// to libcurl. Certificates and host names are always verified; only http and https are
// fetched; a status of 400 or more fails the transfer. Optional bounds: a time limit for
// the whole transfer, a largest body, and a rate floor (a transfer whose rate stays below
// it for the stall time fails, silence included); an abort flag set by another thread
// stops it.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

class HttpTransfer {
 public:
  // Blocks of the body as they arrive; returning false stops the transfer (a failure).
  using Sink = std::function<bool(const char* data, size_t size)>;
  // Bytes received so far and bytes expected (0 while unknown).
  using Progress = std::function<void(long long now, long long total)>;

  // Why a transfer failed, coarsely: enough to tell a user what to fix.
  enum Failure {
    kNone = 0,
    kUnreachable,  // name resolution, connection, TLS or a time limit
    kStatus,       // the server answered with a status of 400 or more
    kTooLarge,     // the body is larger than allowed
    kTooSlow,      // below the rate floor for the stall time
    kSink,         // the sink refused a block (its owner knows why)
    kAborted,      // the abort flag was set
    kBadUrl,       // malformed URL or a scheme that is never fetched
    kBroken,       // anything else: cut off, garbled, ...
  };

  static constexpr unsigned kDefaultStallSeconds = 30;
  static constexpr unsigned kDefaultMinBytesPerSecond = 1024;

  HttpTransfer();
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  bool valid() const { return m_curl != nullptr; }
  void setConnectTimeout(unsigned seconds) { m_connectTimeout = seconds; }  // 0: libcurl's
  // Milliseconds for the whole transfer, connection included (0: no limit).
  void setTimeLimit(unsigned ms) { m_timeLimitMs = ms; }
  // Largest body in bytes (0: no limit).
  void setMaxBytes(unsigned long long bytes) { m_maxBytes = bytes; }
  void setStallTimeout(unsigned seconds) { m_stallSeconds = seconds; }  // 0: never
  void setMinRate(unsigned bytesPerSecond) { m_minRate = bytesPerSecond; }
  void setAbortFlag(const std::atomic<bool>* flag) { m_abort = flag; }

  // True when the whole body arrived with a status below 400.
  bool get(const std::string& url, Sink sink, Progress progress = nullptr);

  long status() const { return m_status; }
  Failure failure() const { return m_failure; }
  // What went wrong, in a few words (the system's or libcurl's own text where there is one).
  const std::string& error() const { return m_error; }

 private:
  struct Callbacks;  // libcurl's C callbacks
  friend struct Callbacks;

  void* m_curl = nullptr;
  unsigned m_connectTimeout = 0;
  unsigned m_timeLimitMs = 0;
  unsigned long long m_maxBytes = 0;
  unsigned m_stallSeconds = kDefaultStallSeconds;
  unsigned m_minRate = 0;
  const std::atomic<bool>* m_abort = nullptr;
  Sink m_sink;
  Progress m_progress;
  bool m_sinkFailed = false;
  bool m_stalled = false;
  bool m_tooLarge = false;
  unsigned long long m_received = 0;
  // The rate window: bytes and time at its start.
  long long m_windowBytes = 0;
  std::chrono::steady_clock::time_point m_windowStart;
  long m_status = 0;
  Failure m_failure = kNone;
  std::string m_error;
};
