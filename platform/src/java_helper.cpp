// Java helper without a VM yet: every lookup fails and says so.
#include "platform/java_helper.h"

#include "platform/engine_log.h"

namespace platform {
namespace {
JavaVM* g_vm = nullptr;
}
void JavaHelper::setJavaVM(JavaVM* vm) { g_vm = vm; }
JavaVM* JavaHelper::getJavaVM() { return g_vm; }
JNIEnv* JavaHelper::getEnv() { return nullptr; }
bool JavaHelper::getStaticMethodInfo(JavaMethodInfo&, const char* classPath, const char* method, const char*) {
  engineLog("Failed to find static method id of %s.%s: no Java VM", classPath ? classPath : "(null)",
            method ? method : "(null)");
  return false;
}
}  // namespace platform
