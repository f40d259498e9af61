// The binding conventions: error texts, result pushes and handler ids, shared by every module.
#include "app/LuaBinding.h"

#include <cstdio>

#include "platform/class_events.h"
#include "platform/script_engine.h"

namespace binding {

int argError(lua_State* L, const char* func, tolua_Error* err) {
  // A stack buffer: nothing to free when tolua_error unwinds.
  char msg[320];
  // For func "foo" the buffer holds "#ferror in function 'foo'.", and msg + 2 starts at "error",
  // so one buffer serves both forms of the text.
  std::snprintf(msg, sizeof msg, "#ferror in function '%s'.", func ? func : "?");
  // tolua++ reads the record for "#f"; without one the plain text is raised.
  tolua_error(L, err ? msg : msg + 2, err);
  return 0;
}

int selfError(lua_State* L, const char* func) {
  char msg[320];
  std::snprintf(msg, sizeof msg, "invalid 'self' in function '%s'", func ? func : "?");
  tolua_error(L, msg, nullptr);
  return 0;
}

void* selfOnlyOf(lua_State* L, const char* type, const char* func, const char* selfFunc) {
  tolua_Error err;
  // Index 2 must lie past the last argument, so a call with extra arguments fails as well. The
  // checks stop at the first failure, which leaves err describing that one.
  if (!tolua_isusertype(L, 1, type, 0, &err) || !tolua_isnoobj(L, 2, &err)) argError(L, func, &err);
  // tolua++'s type check lets nil through, so a nil self arrives here as a null pointer and gets
  // its own error text.
  void* self = tolua_tousertype(L, 1, nullptr);
  if (!self) selfError(L, selfFunc);
  return self;
}

void classOnly(lua_State* L, const char* type, const char* func) {
  tolua_Error err;
  if (!tolua_isusertable(L, 1, type, 0, &err) || !tolua_isnoobj(L, 2, &err)) argError(L, func, &err);
}

// A double holds whole numbers exactly only up to 2^53: 9007199254740993 reaches the script as
// 9007199254740992.
int pushInt(lua_State* L, long long v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
  return 1;
}

int pushNumber(lua_State* L, double v) {
  lua_pushnumber(L, v);
  return 1;
}

int pushString(lua_State* L, const char* s) {
  if (s)
    lua_pushstring(L, s);
  else
    lua_pushnil(L);
  return 1;
}

// Passes the length, so zero bytes inside s survive; the const char* form stops at the first one.
int pushString(lua_State* L, const std::string& s) {
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

int pushBool(lua_State* L, bool b) {
  lua_pushboolean(L, b ? 1 : 0);
  return 1;
}

int pushObject(lua_State* L, void* obj, const char* type) {
  if (obj)
    tolua_pushusertype(L, obj, type);
  else
    lua_pushnil(L);
  return 1;
}

bool isFunction(lua_State* L, int lo, tolua_Error* err) {
  return platform::ScriptEngine::isFunction(L, lo, "LUA_FUNCTION", 0, err);
}

void guardClassEvents(lua_State* L, const char* type) {
  platform::guardClassEvents(L, type);
}

int toHandler(lua_State* L, int lo) {
  return platform::ScriptEngine::registerFunction(L, lo);
}

}  // namespace binding
