// Round trips of the Java bridge against a direct JNI call of the same static method.
// BM_ScriptCall: cc:callJavaFunction from a Lua loop (binding, lookup, UTF-8 -> UTF-16);
// BM_NativeCall: CCInterface::callJavaFunction from C++; BM_DirectJni: class and method
// resolved once, five NewStringUTF, CallStaticIntMethod, five DeleteLocalRef. The two
// script-only figures show what the Lua side costs before any Java.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "app/modules.h"
#include "bench_support.h"
#include "jvm_host.h"
#include "platform/java_helper.h"
#include "utility/CCInterface.h"

namespace {

const char* const kArgs[5] = {"alpha", "beta", "gamma", "delta", "omega"};
const int kLoop = 100;

bool startJvm() {
  static bool ok = [] {
    std::string err;
    if (!gamehost::JvmHost::start(GR_TEST_CLASSES, &err)) {
      std::fprintf(stderr, "bench_java: no JVM: %s\n", err.c_str());
      return false;
    }
    platform::JavaHelper::setJavaVM(gamehost::JvmHost::vm());
    return true;
  }();
  return ok;
}

// Runs body n times in a Lua loop (kLoop per iteration); ok must stay true.
void luaLoop(benchmark::State& state, const char* body) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  tolua_CCInterface_open(L);
  std::string code = std::string(
                         "local cc = getCCInterface()\n"
                         "return function(n)\n"
                         "  local ok = true\n"
                         "  for i = 1, n do ") +
                     body +
                     " end\n"
                     "  return ok\n"
                     "end\n";
  if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    lua_close(L);
    return state.SkipWithError("script did not load");
  }
  int fn = luaL_ref(L, LUA_REGISTRYINDEX);
  bool ok = true;
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    lua_pushinteger(L, kLoop);
    lua_call(L, 1, 1);
    ok = ok && lua_toboolean(L, -1);
    lua_pop(L, 1);
  }
  luaL_unref(L, LUA_REGISTRYINDEX, fn);
  lua_close(L);
  if (!ok) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * kLoop);
}

void BM_ScriptCall(benchmark::State& state) {
  if (!startJvm()) return state.SkipWithError("no JVM");
  luaLoop(state, "ok = cc:callJavaFunction('ret0', 'alpha', 'beta', 'gamma', 'delta', 'omega') and ok");
}
BENCHMARK(BM_ScriptCall);

// The script side alone: method lookup on the object, checks and reads; a nil method
// name returns false before any Java.
void BM_ScriptBindingOnly(benchmark::State& state) {
  luaLoop(state, "ok = not cc:callJavaFunction(nil, 'alpha', 'beta', 'gamma', 'delta', 'omega') and ok");
}
BENCHMARK(BM_ScriptBindingOnly);

// tolua++'s method lookup on the object, without the call.
void BM_ScriptMethodLookup(benchmark::State& state) {
  luaLoop(state, "ok = cc.callJavaFunction ~= nil and ok");
}
BENCHMARK(BM_ScriptMethodLookup);

void BM_NativeCall(benchmark::State& state) {
  if (!startJvm()) return state.SkipWithError("no JVM");
  CCInterface* cc = CCInterface::instance();
  bool ok = true;
  for (auto _ : state)
    ok = cc->callJavaFunction("ret0", kArgs[0], kArgs[1], kArgs[2], kArgs[3], kArgs[4]) && ok;
  if (!ok) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeCall);

void BM_DirectJni(benchmark::State& state) {
  if (!startJvm()) return state.SkipWithError("no JVM");
  JNIEnv* env = platform::JavaHelper::getEnv();
  jclass cls = env->FindClass("com/util/LuaInterface");
  jmethodID mid = cls ? env->GetStaticMethodID(cls, "ret0", CCInterface::kSignature) : nullptr;
  if (!mid) return state.SkipWithError("no method");
  bool ok = true;
  for (auto _ : state) {
    jstring s[5];
    for (int i = 0; i < 5; ++i) s[i] = env->NewStringUTF(kArgs[i]);
    jint r = env->CallStaticIntMethod(cls, mid, s[0], s[1], s[2], s[3], s[4]);
    for (jstring x : s) env->DeleteLocalRef(x);
    ok = ok && r == 0;
  }
  env->DeleteLocalRef(cls);
  if (!ok) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectJni);

// One lookup through the Java helper, found before (the local class reference deleted).
void BM_HelperLookup(benchmark::State& state) {
  if (!startJvm()) return state.SkipWithError("no JVM");
  bool ok = true;
  for (auto _ : state) {
    platform::JavaMethodInfo info;
    ok = platform::JavaHelper::getStaticMethodInfo(info, CCInterface::kJavaClass, "ret0",
                                                   CCInterface::kSignature) &&
         ok;
    if (info.classID) info.env->DeleteLocalRef(info.classID);
  }
  if (!ok) state.SkipWithError("a lookup failed");
}
BENCHMARK(BM_HelperLookup);

}  // namespace

int main(int argc, char** argv) {
  bench::Collector rep(bench::Measure::ItemsPerSecond);
  bench::run(&argc, argv, &rep);
  double direct = rep.get("BM_DirectJni");
  for (const char* name : {"BM_ScriptCall", "BM_NativeCall"}) {
    double rate = rep.get(name);
    if (direct > 0 && rate > 0)
      std::printf("%s: %.0f round trips/s; direct JNI %.0f/s; ratio %.2fx of direct\n", name, rate, direct,
                  rate / direct);
  }
  gamehost::JvmHost::shutdown();
  return 0;
}
