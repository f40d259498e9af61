// Shown URLs and version codes for the update's reports.
#include "update/UpdateReason.h"

namespace update_reason {

// Prepares text for the update's reports: one function strips query, fragment and user part from a
// URL, the other tests a version code's characters.
std::string shownUrl(const std::string& url) {
  std::string u = url.substr(0, url.find_first_of("?#"));
  size_t scheme = u.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t pathStart = u.find('/', hostStart);
  // The search runs back from the path's slash, so an '@' inside the path stays.
  size_t at = u.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at != std::string::npos && at >= hostStart) u.erase(hostStart, at + 1 - hostStart);
  return u;
}

// The last character must be a digit: "v1.2" passes, "1.2b" does not.
bool isVersionCode(const std::string& v) {
  if (v.empty() || v[0] == '.' || v.back() < '0' || v.back() > '9') return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace update_reason
