// The runner's settings for the system (game-host's options).
#include "platform/host_settings.h"

#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::string g_caFile;
}  // namespace
void setCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_caFile = path;
}
std::string caFile() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_caFile;
}
}  // namespace platform
