// User defaults: one "key<TAB>value" line per entry (tab, newline and backslash escaped),
// replaced as a whole through a temporary file and rename.
#include "platform/user_default.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/engine_log.h"
#include "platform/file_utils.h"
#include "platform/whole_file.h"

namespace platform {
namespace {
// Holds string settings in a map that is filled from disk on first use and written back when flush
// runs. Getting, setting and flushing each call load first, so a value set in memory is not
// overwritten by the stored one later. parse and serialize are inverses, built on unescape and
// escape.
UserDefault* g_defaults = nullptr;
const char kFileName[] = "UserDefault.dat";

// Leaves no raw tab or newline in the result, since parse splits on exactly those two characters.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A backslash followed by t, n or r gives the control character; before any other character it is
// dropped, which turns a doubled backslash into one. A lone backslash at the end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}
}  // namespace

UserDefault* UserDefault::getInstance() {
  if (!g_defaults) g_defaults = new UserDefault();
  return g_defaults;
}

void UserDefault::destroyInstance() {
  delete g_defaults;
  g_defaults = nullptr;
}

std::map<std::string, std::string> UserDefault::parse(const std::string& content) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    // For a last line without a newline this is size + 1, which ends the loop.
    pos = end + 1;
    size_t tab = line.find('\t');
    // Blank lines and lines without a separator are skipped; if a key repeats, its last line wins.
    if (tab == std::string::npos) continue;
    values[unescape(line.substr(0, tab))] = unescape(line.substr(tab + 1));
  }
  return values;
}

std::string UserDefault::serialize(const std::map<std::string, std::string>& values) {
  std::string content;
  for (const auto& kv : values) content += escape(kv.first) + '\t' + escape(kv.second) + '\n';
  return content;
}

std::string UserDefault::filePath() const {
  return FileUtils::getInstance()->getWritablePath() + kFileName;
}

void UserDefault::load() {
  if (m_loaded) return;
  // Set before reading, so a missing file is tried once and then counts as empty.
  m_loaded = true;
  std::string content;
  if (!readWholeFile(filePath(), &content)) return;
  for (const auto& kv : parse(content)) m_values[kv.first] = kv.second;
}

std::string UserDefault::getStringForKey(const char* key) {
  if (!key) return std::string();
  load();
  auto it = m_values.find(key);
  return it == m_values.end() ? std::string() : it->second;
}

void UserDefault::setStringForKey(const char* key, const std::string& value) {
  if (!key) return;
  load();
  m_values[key] = value;
}

bool UserDefault::flush() {
  // Without this, a flush before any get or set would replace the stored entries with an empty
  // map.
  load();
  std::string content = serialize(m_values);
  std::string path = filePath();
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    return false;  // the caller reports it
  }
  int err = 0;
  auto step = [&](bool ok) {
    // Keeps the first failure, as later steps still run and may change errno; EIO stands in when
    // errno was left at 0.
    if (!ok && !err) err = errno ? errno : EIO;
  };
  errno = 0;
  step(std::fwrite(content.data(), 1, content.size(), f) == content.size());
  step(std::fflush(f) == 0);
  // The data must reach the disk before the rename makes it the current file.
  step(::fsync(fileno(f)) == 0);
  step(std::fclose(f) == 0);
  if (!err) step(std::rename(tmp.c_str(), path.c_str()) == 0);
  if (err) {
    std::remove(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

}  // namespace platform
