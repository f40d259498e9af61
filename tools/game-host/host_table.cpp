#include "host_table.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cstdio>

namespace gamehost {
namespace {
const char kSelfKey[] = "gamehost.self";

int traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  luaL_traceback(L, L, msg, 1);
  return 1;
}
}  // namespace

HostTable* HostTable::self(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kSelfKey);
  auto* h = static_cast<HostTable*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return h;
}

void HostTable::install(lua_State* L) {
  m_L = L;
  m_entries.clear();
  lua_pushlightuserdata(L, this);
  lua_setfield(L, LUA_REGISTRYINDEX, kSelfKey);
  static const luaL_Reg fns[] = {
      {"schedule", l_schedule}, {"unschedule", l_unschedule}, {"exit", l_exit},  {"frame", l_frame},
      {"assets", l_assets},     {"writable", l_writable},     {nullptr, nullptr}};
  lua_newtable(L);
  luaL_register(L, nullptr, fns);
  lua_setglobal(L, "host");
}

void HostTable::detach() {
  m_L = nullptr;
  m_entries.clear();
}

int HostTable::l_schedule(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  HostTable* h = self(L);
  lua_pushvalue(L, 1);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  int id = ++h->m_nextId;
  h->m_entries.push_back(Entry{id, ref});
  lua_pushinteger(L, id);
  return 1;
}

int HostTable::l_unschedule(lua_State* L) {
  int id = static_cast<int>(luaL_checkinteger(L, 1));
  HostTable* h = self(L);
  auto it =
      std::find_if(h->m_entries.begin(), h->m_entries.end(), [id](const Entry& e) { return e.id == id; });
  if (it != h->m_entries.end()) {
    luaL_unref(L, LUA_REGISTRYINDEX, it->ref);
    h->m_entries.erase(it);
  }
  return 0;
}

int HostTable::l_exit(lua_State* L) {
  HostTable* h = self(L);
  int code = static_cast<int>(luaL_optinteger(L, 1, 0));
  if (!h->m_exitRequested) {  // the first request wins
    h->m_exitRequested = true;
    h->m_exitCode = code;
  }
  return 0;
}

int HostTable::l_frame(lua_State* L) {
  lua_pushinteger(L, self(L)->m_frame);
  return 1;
}

int HostTable::l_assets(lua_State* L) {
  const std::string& s = self(L)->assetsDir;
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

int HostTable::l_writable(lua_State* L) {
  const std::string& s = self(L)->writableDir;
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

void HostTable::runScheduled(float dt) {
  if (!m_L) return;
  lua_State* L = m_L;
  // Ids of this frame's callbacks; one that is unscheduled meanwhile is skipped.
  std::vector<int> ids;
  for (const Entry& e : m_entries) ids.push_back(e.id);
  for (int id : ids) {
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [id](const Entry& e) { return e.id == id; });
    if (it == m_entries.end()) continue;
    int top = lua_gettop(L);
    lua_pushcfunction(L, traceback);
    lua_rawgeti(L, LUA_REGISTRYINDEX, it->ref);
    lua_pushnumber(L, dt);
    if (lua_pcall(L, 1, 0, top + 1) != 0) {
      ++m_errors;
      std::fprintf(stderr, "[LUA ERROR] %s\n", lua_tostring(L, -1));
    }
    lua_settop(L, top);
  }
}

}  // namespace gamehost
