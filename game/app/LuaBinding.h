// The binding conventions every script module follows, in one place: argument error
// texts, the invalid-self text, self checks, result pushes, handler ids, object ownership
// (the host's script_objects.h) and a guard that keeps C++ exceptions out of the script
// host. Wrappers use tolua++'s checks directly, then these.
#pragma once
#include <exception>
#include <string>

extern "C" {
#include <lua.h>
}
#include <tolua++.h>

#include "platform/class_events.h"
#include "platform/script_objects.h"

namespace binding {

// Registration: openGlobalModule(L, {types}) ... closeGlobalModule(L, {classes}), which
// also guards the classes' events (platform/class_events.h).
// Ownership and the argument predicates tolua++ lacks (see platform/script_objects.h):
// pushOwned / adopt a new object the script owns, release it once in its collector,
// pushHeldBy an object owned by another script object; notNil, isObject, isText.
using platform::closeGlobalModule;
using platform::openGlobalModule;
using platform::script::accountNative;
using platform::script::adopt;
using platform::script::isObject;
using platform::script::isText;
using platform::script::notNil;
using platform::script::object;
using platform::script::pushHeldBy;
using platform::script::pushOwned;
using platform::script::release;

// tolua_error with "#ferror in function '<func>'." and the check's record; never returns.
// A null record raises the text without the "#f" expansion.
int argError(lua_State* L, const char* func, tolua_Error* err);
// tolua_error with "invalid 'self' in function '<func>'" and no record; never returns.
int selfError(lua_State* L, const char* func);

// A method whose only argument is self, of the tolua++ type: the argument error names
// func, the invalid-self error selfFunc (the same unless given). Never returns null.
void* selfOnlyOf(lua_State* L, const char* type, const char* func, const char* selfFunc);
template <class T>
T* selfOnly(lua_State* L, const char* type, const char* func, const char* selfFunc = nullptr) {
  return static_cast<T*>(selfOnlyOf(L, type, func, selfFunc ? selfFunc : func));
}
// A static class function whose only argument is the class table.
void classOnly(lua_State* L, const char* type, const char* func);

// A collector (tolua_cclass's last argument) that frees T once, only when the script owns it.
template <class T>
int collect(lua_State* L, const char* type) {
  delete static_cast<T*>(release(L, 1, type));
  return 0;
}

// Results: numbers become doubles, texts are copied, objects keep native ownership.
int pushInt(lua_State* L, long long v);
int pushNumber(lua_State* L, double v);
int pushString(lua_State* L, const char* s);
int pushString(lua_State* L, const std::string& s);
int pushBool(lua_State* L, bool b);
int pushObject(lua_State* L, void* obj, const char* type);  // null pushes nil

// A script function argument: checks it against "LUA_FUNCTION" and registers it;
// returns the handler id (> 0).
bool isFunction(lua_State* L, int lo, tolua_Error* err);
int toHandler(lua_State* L, int lo);

// tolua++'s class events (__index, __newindex, __call, __gc, ...) read their first
// argument as an object or a class table without looking, and a script can call them
// itself (`PacketData.__gc(1)`). Wraps each in the class's metatable so that anything but
// a userdata or a table with a metatable gets no result instead of a crash. Call after
// the class is registered.
void guardClassEvents(lua_State* L, const char* type);

// Runs body (returns its result count); a C++ exception becomes a script error naming func.
template <class F>
int guard(lua_State* L, const char* func, F&& body) {
  std::string msg;
  try {
    return body();
  } catch (const std::exception& e) {
    msg = std::string("error in function '") + func + "': " + e.what();
  }
  // Anything else, including the unwinding of a script error raised inside body, passes on.
  lua_pushlstring(L, msg.data(), msg.size());
  return lua_error(L);
}

}  // namespace binding
