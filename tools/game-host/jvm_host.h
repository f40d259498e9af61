// game-host as the app's Java side: a real JVM through the JNI invocation interface.
// libjvm.so is found at run time, so a machine without a JDK still runs games.
#pragma once
#include <jni.h>

#include <string>

namespace gamehost {

class JvmHost {
 public:
  // Starts the JVM with the host layer's classes plus classPath (':'-separated) on the
  // system class path; the calling thread becomes the VM's main thread. false (with *err)
  // when no JDK is found, the host classes are missing or the VM does not start.
  static bool start(const std::string& classPath, std::string* err);
  // Has the host layer's loader class System.load the library, so JNI_OnLoad gets the VM
  // and the library's natives bind for the classes of the system class loader.
  static bool loadLibrary(const std::string& libPath, std::string* err);
  static bool running();
  static JavaVM* vm();  // null when not running
  // Flushes the JVM's output and destroys the VM (at exit, on the thread that started it).
  static void shutdown();

  // Where the pieces are looked for (exposed for diagnostics and tests).
  static std::string findLibJvm();      // empty when none is found
  static std::string hostClassesDir();  // beside the running program: <bin>/host-classes
};

}  // namespace gamehost
