// User defaults: string values by key, persisted atomically in the writable directory.
#pragma once
#include <map>
#include <string>

namespace platform {

class UserDefault {
 public:
  static UserDefault* getInstance();
  static void destroyInstance();
  std::string getStringForKey(const char* key);  // missing key: empty
  void setStringForKey(const char* key, const std::string& value);
  // Temporary file, then rename. False (errno set, the earlier file intact) when it could not be saved.
  bool flush();
  // The file the values live in (in the writable directory).
  std::string filePath() const;

  // The file's format: one "key<TAB>value" line per entry, tab, line breaks and backslash
  // escaped; a line without a tab is skipped and a later line wins over an earlier one.
  static std::map<std::string, std::string> parse(const std::string& content);
  static std::string serialize(const std::map<std::string, std::string>& values);

 private:
  UserDefault() = default;
  void load();
  bool m_loaded = false;
  std::map<std::string, std::string> m_values;
};

}  // namespace platform
