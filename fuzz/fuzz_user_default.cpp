// The settings file in writable storage, whatever a crash, a full disk or another program
// left in it: it loads without harm, and what is saved from it reads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/file_utils.h"
#include "platform/syslog.h"
#include "platform/user_default.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string g_dir;

void cleanup() {
  platform::UserDefault::destroyInstance();
  std::remove((g_dir + "UserDefault.dat").c_str());
  std::remove((g_dir + "UserDefault.dat.tmp").c_str());
  ::rmdir(g_dir.c_str());
}

const std::string& dir() {
  if (g_dir.empty()) {
    char templ[] = "/tmp/fuzz-defaults-XXXXXX";
    check(::mkdtemp(templ) != nullptr);
    g_dir = std::string(templ) + "/";
    platform::setSysLogSink([](const platform::LogLine&) {});
    platform::FileUtils::getInstance()->setWritablePath(g_dir);
    std::atexit(cleanup);
  }
  return g_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  using Values = std::map<std::string, std::string>;

  // The format: what is saved parses back to the same values, and saving is stable.
  const Values values = platform::UserDefault::parse(content);
  const std::string saved = platform::UserDefault::serialize(values);
  check(platform::UserDefault::parse(saved) == values);
  check(platform::UserDefault::serialize(platform::UserDefault::parse(saved)) == saved);

  // The real file: loaded by the engine's settings, changed, flushed and loaded again.
  const std::string path = dir() + "UserDefault.dat";
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  platform::UserDefault::destroyInstance();
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  // A key with a zero byte cannot be asked for by name.
  for (const auto& kv : values)
    if (kv.first.find('\0') == std::string::npos) check(ud->getStringForKey(kv.first.c_str()) == kv.second);
  ud->setStringForKey("current-version-code", content.substr(0, 16));
  ud->flush();
  platform::UserDefault::destroyInstance();
  ud = platform::UserDefault::getInstance();
  check(ud->getStringForKey("current-version-code") == content.substr(0, 16));
  for (const auto& kv : values)
    if (kv.first != "current-version-code" && kv.first.find('\0') == std::string::npos)
      check(ud->getStringForKey(kv.first.c_str()) == kv.second);
  return 0;
}
