// The version file's text as the version check reads it.
#include "update/VersionText.h"

namespace update_version {

bool appendBlock(std::string* text, const char* data, size_t size) {
  text->append(data, size);
  if (text->find("<html>") == std::string::npos) return false;
  text->clear();
  return true;
}

std::string versionCode(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && !(text[end - 1] >= '0' && text[end - 1] <= '9')) --end;
  return text.substr(0, end);
}

}  // namespace update_version
