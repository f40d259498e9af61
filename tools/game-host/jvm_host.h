// game-host as the app's Java side: a real JVM through the JNI invocation interface.
// libjvm.so is found at run time, so a machine without a JDK still runs games.
#pragma once
#include <string>

namespace gamehost {

class JvmHost {
 public:
  // Starts the JVM with the host layer's classes plus classPath; false (with *err) when
  // no JDK is found or the VM does not start.
  static bool start(const std::string& classPath, std::string* err);
  // Has the host layer's loader class System.load the library, so JNI_OnLoad gets the VM.
  static bool loadLibrary(const std::string& libPath, std::string* err);
  static bool running();
  // Detaches and destroys the VM at exit.
  static void shutdown();
};

}  // namespace gamehost
