// Placeholder until the JVM launcher lands: no VM, games still run.
#include "jvm_host.h"

namespace gamehost {
bool JvmHost::start(const std::string&, std::string* err) {
  if (err) *err = "JVM support not built";
  return false;
}
bool JvmHost::loadLibrary(const std::string&, std::string* err) {
  if (err) *err = "JVM support not built";
  return false;
}
bool JvmHost::running() { return false; }
void JvmHost::shutdown() {}
}  // namespace gamehost
