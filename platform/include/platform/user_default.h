// User defaults: string values by key, persisted atomically in the writable directory.
#pragma once
#include <string>

namespace platform {

class UserDefault {
 public:
  static UserDefault* getInstance();
  static void destroyInstance();
  std::string getStringForKey(const char* key);  // missing key: empty
  void setStringForKey(const char* key, const std::string& value);
  void flush();  // temporary file, then rename
};

}  // namespace platform
