// One HTTP(S) GET through libcurl's easy interface: the only place the update code talks
// to libcurl. Certificates and host names are always verified; only http and https are
// fetched; a status of 400 or more fails the transfer; a transfer that receives nothing
// for the stall time fails; an abort flag set by another thread stops it.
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

  static constexpr unsigned kDefaultStallSeconds = 30;

  HttpTransfer();
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  bool valid() const { return m_curl != nullptr; }
  void setConnectTimeout(unsigned seconds) { m_connectTimeout = seconds; }  // 0: libcurl's
  void setStallTimeout(unsigned seconds) { m_stallSeconds = seconds; }
  void setAbortFlag(const std::atomic<bool>* flag) { m_abort = flag; }

  // True when the whole body arrived with a status below 400.
  bool get(const std::string& url, Sink sink, Progress progress = nullptr);

  long status() const { return m_status; }
  const std::string& error() const { return m_error; }

 private:
  struct Callbacks;  // libcurl's C callbacks
  friend struct Callbacks;

  void* m_curl = nullptr;
  unsigned m_connectTimeout = 0;
  unsigned m_stallSeconds = kDefaultStallSeconds;
  const std::atomic<bool>* m_abort = nullptr;
  Sink m_sink;
  Progress m_progress;
  bool m_sinkFailed = false;
  bool m_stalled = false;
  long long m_lastBytes = -1;
  std::chrono::steady_clock::time_point m_lastByteTime;
  long m_status = 0;
  std::string m_error;
};
