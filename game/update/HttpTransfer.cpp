// libcurl easy transfers for the hot update.
#include "update/HttpTransfer.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/host_settings.h"

namespace {
void globalInit() {
  // Once per process, before any handle; never cleaned up (workers may still hold handles).
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

HttpTransfer::HttpTransfer() {
  globalInit();
  m_curl = curl_easy_init();
}

HttpTransfer::~HttpTransfer() {
  if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

struct HttpTransfer::Callbacks {
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
};

size_t HttpTransfer::Callbacks::onWrite(char* data, size_t size, size_t n, void* self) {
  HttpTransfer* t = static_cast<HttpTransfer*>(self);
  size_t bytes = size * n;
  if (t->m_abort && t->m_abort->load()) return 0;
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
  if (dlnow != t->m_lastBytes) {
    t->m_lastBytes = dlnow;
    t->m_lastByteTime = now;
  } else if (t->m_stallSeconds && now - t->m_lastByteTime >= std::chrono::seconds(t->m_stallSeconds)) {
    t->m_stalled = true;
    return 1;
  }
  if (t->m_progress) t->m_progress(dlnow, dltotal);
  return 0;
}

bool HttpTransfer::get(const std::string& url, Sink sink, Progress progress) {
  m_status = 0;
  m_error.clear();
  m_sinkFailed = false;
  m_stalled = false;
  m_lastBytes = -1;
  m_lastByteTime = std::chrono::steady_clock::now();
  if (!m_curl) {
    m_error = "no transfer handle";
    return false;
  }
  CURL* c = static_cast<CURL*>(m_curl);
  m_sink = std::move(sink);
  m_progress = std::move(progress);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Callbacks::onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  // The progress callback also watches the abort flag and stalls, so it is always on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Callbacks::onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  if (m_connectTimeout) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_connectTimeout));
  std::string ca = platform::caFile();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &m_status);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  m_sink = nullptr;
  m_progress = nullptr;
  if (rc != CURLE_OK) {
    m_error = m_stalled   ? "no data for " + std::to_string(m_stallSeconds) + " s"
              : errbuf[0] ? errbuf
                          : curl_easy_strerror(rc);
    return false;
  }
  if (m_status >= 400) {
    m_error = "HTTP status " + std::to_string(m_status);
    return false;
  }
  return !m_sinkFailed;
}
