// The bridge between scripts and the app's Java side: scripts call static int methods of
// com/util/LuaInterface with five strings; the Java side calls back through onLuaCallFunc
// into the one script function registered with setEventHandle.
#pragma once
#include <jni.h>

#include <cstddef>
#include <string>

#include "app/Singleton.h"

struct lua_State;

class CCInterface : public Singleton<CCInterface> {
 public:
  void setEventHandle(int handle) { m_eventHandle = handle; }
  int getEventHandle() const { return m_eventHandle; }

  // true when the Java method ran and returned 0; false when it is missing, there is no
  // VM, it returned anything else, or it threw (the exception is logged and cleared).
  bool callJavaFunction(std::string method, std::string a1, std::string a2, std::string a3, std::string a4,
                        std::string a5);

  // The same call on borrowed bytes (the script binding's path, which copies nothing).
  // method is zero-terminated; each text is its bytes and their count.
  struct Text {
    const char* data;
    size_t size;
  };
  static bool callJava(const char* method, const Text (&texts)[5]);

  // The Java class and the signature every bridge method has.
  static const char kJavaClass[];
  static const char kSignature[];

 private:
  int m_eventHandle = 0;
};

CCInterface* getCCInterface();

// Records the thread that runs the scripts (the module's open function runs on it);
// Java callbacks from any other thread are dropped instead of entering the script state.
void setCCInterfaceScriptThread();

extern "C" {
JNIEXPORT jint JNICALL Java_com_util_LuaInterface_onLuaCallFunc(JNIEnv* env, jclass cls, jstring text1,
                                                                jint value, jstring text2);
int luaopen_CCInterface(lua_State* L);
}
