// Java helper: the VM handed over at library load and static method lookups.
// Without a VM every lookup fails cleanly (reported on the log).
#pragma once
#include <jni.h>

namespace platform {

struct JavaMethodInfo {
  JNIEnv* env = nullptr;
  jclass classID = nullptr;
  jmethodID methodID = nullptr;
};

class JavaHelper {
 public:
  static void setJavaVM(JavaVM* vm);
  static JavaVM* getJavaVM();
  static JNIEnv* getEnv();  // attaches the calling thread when needed; null without a VM
  // classPath like "com/util/LuaInterface"; false (reported) when not found.
  static bool getStaticMethodInfo(JavaMethodInfo& info, const char* classPath, const char* method,
                                  const char* signature);
};

}  // namespace platform
