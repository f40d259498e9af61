// libcurl easy transfers for the hot update.
#include "update/HttpTransfer.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/host_settings.h"

namespace {
void globalInit() {
  // Once per process, before any handle; never cleaned up (workers may still hold handles).
  static std::once_flag once;
  // Constructors on several threads may arrive here together; the later ones wait until the first
  // call has finished, so no handle is made from a half-initialised library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

HttpTransfer::HttpTransfer() {
  globalInit();
  // This may yield null. Construction still succeeds; valid() tells, and get() then fails with
  // kBroken.
  m_curl = curl_easy_init();
}

HttpTransfer::~HttpTransfer() {
  if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

// Nested so that plain static functions, as libcurl's C interface needs, can still reach the
// private members through `self`.
struct HttpTransfer::Callbacks {
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
};

// Any result other than the block's size makes libcurl end the transfer, so 0 means stop. The
// flags set before returning tell get() which stop it was.
size_t HttpTransfer::Callbacks::onWrite(char* data, size_t size, size_t n, void* self) {
  HttpTransfer* t = static_cast<HttpTransfer*>(self);
  size_t bytes = size * n;
  if (t->m_abort && t->m_abort->load()) return 0;
  // Counted before the sink sees the block, so the sink never gets a byte past the limit even when
  // no length was declared. With a limit of 4096, a body of 4096 bytes passes; a block that brings
  // the total to 4097 is refused whole.
  t->m_received += bytes;
  if (t->m_maxBytes && t->m_received > t->m_maxBytes) {
    t->m_tooLarge = true;
    return 0;
  }
  if (t->m_sink && !t->m_sink(data, bytes)) {
    t->m_sinkFailed = true;
    return 0;
  }
  return bytes;
}

int HttpTransfer::Callbacks::onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                                        curl_off_t) {
  HttpTransfer* t = static_cast<HttpTransfer*>(self);
  if (t->m_abort && t->m_abort->load()) return 1;
  // libcurl calls this at least once a second, also while nothing arrives.
  auto now = std::chrono::steady_clock::now();
  // The first window opens in get() before the connection is made, so time spent connecting counts
  // as well.
  if (t->m_stallSeconds) {
    auto elapsed = now - t->m_windowStart;
    if (t->m_minRate == 0) {
      // Only silence counts: the window restarts with every byte.
      if (dlnow != t->m_windowBytes) {
        t->m_windowBytes = dlnow;
        t->m_windowStart = now;
      } else if (elapsed >= std::chrono::seconds(t->m_stallSeconds)) {
        t->m_stalled = true;
        return 1;
      }
    } else if (elapsed >= std::chrono::seconds(t->m_stallSeconds)) {
      // The average over the last stall period must reach the floor.
      double seconds = std::chrono::duration<double>(elapsed).count();
      // The measured time is used because the call may come late: with a floor of 1024 and 30 s, a
      // window checked after 30.5 s needs 31232 bytes, and 31000 fail the transfer.
      if (static_cast<double>(dlnow - t->m_windowBytes) < t->m_minRate * seconds) {
        t->m_stalled = true;
        return 1;
      }
      // Each window is judged alone, so a fast start cannot make up for a later stall.
      t->m_windowBytes = dlnow;
      t->m_windowStart = now;
    }
  }
  if (t->m_progress) t->m_progress(dlnow, dltotal);
  return 0;
}

namespace {
// Sees only what get() could not explain by its own flags. A timeout counts as kUnreachable even
// if part of the body had arrived.
HttpTransfer::Failure classify(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpTransfer::kUnreachable;
    case CURLE_HTTP_RETURNED_ERROR:
      return HttpTransfer::kStatus;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpTransfer::kTooLarge;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpTransfer::kBadUrl;
    default:
      return HttpTransfer::kBroken;
  }
}
}  // namespace

bool HttpTransfer::get(const std::string& url, Sink sink, Progress progress) {
  // Results and counters of an earlier call are cleared so that one object can run several
  // transfers in turn; the limits and the abort flag stay as set.
  m_status = 0;
  m_error.clear();
  m_failure = kNone;
  m_sinkFailed = false;
  m_stalled = false;
  m_tooLarge = false;
  m_received = 0;
  m_windowBytes = 0;
  m_windowStart = std::chrono::steady_clock::now();
  if (!m_curl) {
    m_failure = kBroken;
    m_error = "no transfer handle";
    return false;
  }
  CURL* c = static_cast<CURL*>(m_curl);
  m_sink = std::move(sink);
  m_progress = std::move(progress);
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Drops the options of the previous call and puts certificate and host name checks back to
  // libcurl's default, which is on.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps the body of an error page away from the sink.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Transfers may run on worker threads, where libcurl's use of signals for timeouts would be
  // unsound.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Callbacks::onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  // The progress callback also watches the abort flag and the rate, so it is always on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Callbacks::onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  if (m_connectTimeout) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_connectTimeout));
  if (m_timeLimitMs) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeLimitMs));
  // A declared length above the limit fails before any byte of the body.
  if (m_maxBytes) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxBytes));
  std::string ca = platform::caFile();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &m_status);
  // errbuf is local to this call while the handle lives on, so the pointer must not stay behind.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // Releases whatever the callbacks captured, which may not outlive the call.
  m_sink = nullptr;
  m_progress = nullptr;
  if (rc != CURLE_OK) {
    // libcurl reports a stop by a callback only with a general code, so the flags are asked first
    // and classify() last. A raised abort flag wins over any other cause.
    if (m_abort && m_abort->load()) {
      m_failure = kAborted;
      m_error = "stopped";
    } else if (m_stalled) {
      m_failure = kTooSlow;
      m_error = m_minRate ? "slower than " + std::to_string(m_minRate) + " bytes/s for " +
                                std::to_string(m_stallSeconds) + " s"
                          : "no data for " + std::to_string(m_stallSeconds) + " s";
    } else if (m_tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      m_failure = kTooLarge;
      m_error = "larger than " + std::to_string(m_maxBytes) + " bytes";
    } else if (m_sinkFailed) {
      m_failure = kSink;
      m_error = "the received data could not be stored";
    } else {
      m_failure = classify(rc);
      if (m_failure == kStatus && m_status >= 400)
        m_error = "HTTP status " + std::to_string(m_status);
      else
        m_error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    return false;
  }
  // CURLOPT_FAILONERROR can let some authentication answers such as 401 or 407 end with CURLE_OK.
  if (m_status >= 400) {
    m_failure = kStatus;
    m_error = "HTTP status " + std::to_string(m_status);
    return false;
  }
  // For an empty block the refusal value 0 equals the block's size, so libcurl carries on and only
  // this flag shows that the sink refused.
  if (m_sinkFailed) {
    m_failure = kSink;
    m_error = "the received data could not be stored";
    return false;
  }
  return true;
}
