// The binding conventions: error texts, result pushes and handler ids, shared by every module.
#include "app/LuaBinding.h"

#include <cstdio>

#include "platform/script_engine.h"

namespace binding {

int argError(lua_State* L, const char* func, tolua_Error* err) {
  // A stack buffer: nothing to free when tolua_error unwinds.
  char msg[320];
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

namespace {
// Upvalues: the original event's own ones, then the original as a light userdata, so the
// original runs in place with the upvalues it expects.
int guardedEvent(lua_State* L) {
  int t = lua_type(L, 1);
  if (t != LUA_TUSERDATA) {
    if (t != LUA_TTABLE || !lua_getmetatable(L, 1)) return 0;
    lua_pop(L, 1);
  }
  for (int i = 1; i <= 255; ++i) {
    int u = lua_upvalueindex(i);
    if (lua_islightuserdata(L, u)) return reinterpret_cast<lua_CFunction>(lua_touserdata(L, u))(L);
  }
  return 0;
}

const char* const kClassEvents[] = {"__index", "__newindex", "__call", "__gc", "__add", "__sub",
                                    "__mul",   "__div",      "__lt",   "__le", "__eq"};
}  // namespace

void guardClassEvents(lua_State* L, const char* type) {
  lua_pushstring(L, type);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    for (const char* name : kClassEvents) {
      lua_pushstring(L, name);
      lua_rawget(L, -2);
      lua_CFunction f = lua_tocfunction(L, -1);
      if (f == nullptr || f == guardedEvent) {
        lua_pop(L, 1);
        continue;
      }
      int n = 0;
      while (lua_getupvalue(L, -1 - n, n + 1)) ++n;  // pushes the original's upvalues
      lua_pushlightuserdata(L, reinterpret_cast<void*>(f));
      lua_pushcclosure(L, guardedEvent, n + 1);
      lua_remove(L, -2);  // the original
      lua_pushstring(L, name);
      lua_insert(L, -2);
      lua_rawset(L, -3);
    }
  }
  lua_pop(L, 1);
}

int toHandler(lua_State* L, int lo) {
  return platform::ScriptEngine::registerFunction(L, lo);
}

}  // namespace binding
