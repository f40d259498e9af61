// The Java bridge: calls through the Java helper, callbacks onto the script engine's stack.
#include "utility/CCInterface.h"

#include <pthread.h>

#include <atomic>

#include "platform/engine_log.h"
#include "platform/java_helper.h"
#include "platform/script_engine.h"

const char CCInterface::kJavaClass[] = "com/util/LuaInterface";
const char CCInterface::kSignature[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I";

namespace {
std::atomic<bool> g_haveScriptThread{false};
pthread_t g_scriptThread;
}  // namespace

void setCCInterfaceScriptThread() {
  g_scriptThread = pthread_self();
  g_haveScriptThread = true;
}

CCInterface* getCCInterface() {
  return CCInterface::instance();
}

bool CCInterface::callJavaFunction(std::string method, std::string a1, std::string a2, std::string a3,
                                   std::string a4, std::string a5) {
  const Text texts[5] = {{a1.data(), a1.size()},
                         {a2.data(), a2.size()},
                         {a3.data(), a3.size()},
                         {a4.data(), a4.size()},
                         {a5.data(), a5.size()}};
  return callJava(method.c_str(), texts);
}

bool CCInterface::callJava(const char* method, const Text (&texts)[5]) {
  platform::JavaMethodInfo info;
  // The helper's own class reference: nothing to delete afterwards.
  if (!platform::JavaHelper::getCachedStaticMethodInfo(info, kJavaClass, method, kSignature) || !info.env)
    return false;
  JNIEnv* env = info.env;
  // One local frame for the five strings: popping it releases them all at once.
  if (env->PushLocalFrame(8) != 0) {
    platform::JavaHelper::clearException(env);
    return false;
  }
  jstring args[5] = {};
  bool made = true;
  for (int i = 0; i < 5 && made; ++i) {
    args[i] = platform::JavaHelper::newString(env, texts[i].data, texts[i].size);
    made = args[i] != nullptr;
  }
  jint result = -1;
  if (made)
    result =
        env->CallStaticIntMethod(info.classID, info.methodID, args[0], args[1], args[2], args[3], args[4]);
  // Whatever the method threw is reported here, so the next JNI call starts clean.
  bool threw = platform::JavaHelper::clearException(env);
  env->PopLocalFrame(nullptr);
  return made && !threw && result == 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_util_LuaInterface_onLuaCallFunc(JNIEnv* env, jclass, jstring text1,
                                                                           jint value, jstring text2) {
  if (g_haveScriptThread && !pthread_equal(pthread_self(), g_scriptThread)) {
    platform::engineLog("onLuaCallFunc called off the scripts' thread; dropped");
    return 0;
  }
  platform::ScriptEngine* engine = platform::ScriptEngine::current();
  if (!engine) return 0;
  try {
    // A null string from Java reaches the script as "".
    std::string s1 = platform::JavaHelper::toUTF8(env, text1);
    std::string s2 = platform::JavaHelper::toUTF8(env, text2);
    int handle = CCInterface::hasInstance() ? CCInterface::instance()->getEventHandle() : 0;
    engine->pushString(s1.data(), s1.size());
    engine->pushInt(static_cast<int>(value));
    engine->pushString(s2.data(), s2.size());
    engine->executeFunctionByHandler(handle, 3);
  } catch (...) {
    // Nothing may unwind through the VM's frames.
    platform::engineLog("onLuaCallFunc: out of memory; callback dropped");
  }
  return 0;
}
