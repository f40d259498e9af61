// Guarded class events: tolua++'s events run only for tolua++'s own objects and class tables.
#include "platform/class_events.h"

#include <cstring>

extern "C" {
#include <lua.h>
}
#include <tolua++.h>

#include "platform/script_objects.h"

namespace platform {

namespace {
// Upvalues: the original event's own ones, then the original as a light userdata, so the
// original runs in place with the upvalues it expects.
int guardedEvent(lua_State* L) {
  // Only an object or class table of tolua++'s own: its metatable is one tolua++ registered.
  int t = lua_type(L, 1);
  if (t != LUA_TUSERDATA && t != LUA_TTABLE) return 0;
  if (!lua_getmetatable(L, 1)) return 0;
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool ours = lua_type(L, -1) == LUA_TSTRING;
  lua_pop(L, 1);
  if (!ours) return 0;
  for (int i = 1; i <= 255; ++i) {
    int u = lua_upvalueindex(i);
    if (lua_islightuserdata(L, u)) return reinterpret_cast<lua_CFunction>(lua_touserdata(L, u))(L);
  }
  return 0;
}

// The collector event reads a box from its argument: only a userdata has one. It runs
// only for an object the script owns: tolua++ would free anything in its collect table with
// free() when the class has no collector of its own, and `tolua.takeownership` lets a script
// put any object there (a singleton, a packet's container). Such an entry is dropped instead.
int guardedGc(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA) return 0;
  void* obj = *static_cast<void**>(lua_touserdata(L, 1));
  if (obj == nullptr) return 0;  // its collector ran already
  if (!script::isOwned(L, obj)) {
    lua_pushstring(L, "tolua_gc");
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
      lua_pushlightuserdata(L, obj);
      lua_pushnil(L);
      lua_rawset(L, -3);
    }
    lua_pop(L, 1);
    return 0;
  }
  return guardedEvent(L);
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
      if (f == nullptr || f == guardedEvent || f == guardedGc) {
        lua_pop(L, 1);
        continue;
      }
      int n = 0;
      while (lua_getupvalue(L, -1 - n, n + 1)) ++n;  // pushes the original's upvalues
      lua_pushlightuserdata(L, reinterpret_cast<void*>(f));
      lua_pushcclosure(L, std::strcmp(name, "__gc") == 0 ? guardedGc : guardedEvent, n + 1);
      lua_remove(L, -2);  // the original
      lua_pushstring(L, name);
      lua_insert(L, -2);
      lua_rawset(L, -3);
    }
  }
  lua_pop(L, 1);
}

void openGlobalModule(lua_State* L, std::initializer_list<const char*> types) {
  tolua_open(L);
  for (const char* t : types) tolua_usertype(L, t);
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
}

int closeGlobalModule(lua_State* L, std::initializer_list<const char*> classes) {
  tolua_endmodule(L);
  for (const char* c : classes) guardClassEvents(L, c);
  return 1;
}

}  // namespace platform
