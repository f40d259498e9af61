// Java helper: the VM handed over at library load and static method lookups.
// Without a VM every lookup fails cleanly (reported on the log).
#pragma once
#include <jni.h>

#include <cstddef>
#include <string>

namespace platform {

struct JavaMethodInfo {
  JNIEnv* env = nullptr;
  jclass classID = nullptr;  // a local reference the caller deletes (see getCachedStaticMethodInfo)
  jmethodID methodID = nullptr;
};

class JavaHelper {
 public:
  static void setJavaVM(JavaVM* vm);
  static JavaVM* getJavaVM();
  static JNIEnv* getEnv();  // attaches the calling thread when needed; null without a VM
  // classPath like "com/util/LuaInterface"; false (reported) when not found. Classes are
  // found through the system class loader on every thread, attached ones included.
  static bool getStaticMethodInfo(JavaMethodInfo& info, const char* classPath, const char* method,
                                  const char* signature);
  // The same lookup for calls made again and again: classID is the helper's own global
  // reference, valid while the VM stays set; the caller never deletes it.
  static bool getCachedStaticMethodInfo(JavaMethodInfo& info, const char* classPath, const char* method,
                                        const char* signature);

  // If a Java exception is pending: describes it on the log, clears it, returns true.
  static bool clearException(JNIEnv* env);

  // Text across the bridge. Bytes are read as UTF-8 (each ill-formed sequence becomes
  // U+FFFD), so any bytes make a valid Java string; Java strings come back as UTF-8
  // (a lone surrogate becomes U+FFFD). A null jstring reads as "". newString yields null
  // only when the VM cannot allocate (an exception is then pending).
  static jstring newString(JNIEnv* env, const char* bytes, size_t len);
  static std::string toUTF8(JNIEnv* env, jstring s);

  // The conversions themselves, without a VM.
  static std::u16string utf8ToUtf16(const char* bytes, size_t len);
  static std::string utf16ToUtf8(const char16_t* units, size_t len);
};

}  // namespace platform
