// The script engine: one LuaJIT state with tolua++, a module loader that reads through the
// file utilities (so require finds modules in the pack), global calls, stack pushes and the
// function registry. Every error is reported with a traceback and never ends the process.
#include "platform/script_engine.h"

#include <tolua++.h>

extern "C" {
#include <lualib.h>
}

#include <cstdlib>
#include <string>

#include "platform/engine_log.h"
#include "platform/file_utils.h"
#include "platform/point.h"

namespace platform {
namespace {

ScriptEngine* g_default = nullptr;
ScriptEngine* g_current = nullptr;
ScriptEngine::StateHook& stateHook() {
  static ScriptEngine::StateHook* h = new ScriptEngine::StateHook();
  return *h;
}

// Registry table: handler id -> function.
const char kHandlerTable[] = "platform.handlers";
int g_nextHandler = 0;
unsigned g_totalErrors = 0;

void pushHandlerTable(lua_State* L) {
  lua_pushstring(L, kHandlerTable);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushstring(L, kHandlerTable);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
}

int traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_isstring(L, -1))
      msg = lua_tostring(L, -1);
    else
      msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

// package.loaders entry: "a.b" or "a/b.lua" -> "a/b.lua", read through the file utilities.
int fileUtilsLoader(lua_State* L) {
  std::string name = luaL_checkstring(L, 1);
  const std::string suffix = ".lua";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.erase(name.size() - suffix.size());
  for (char& c : name)
    if (c == '.') c = '/';
  name += suffix;
  unsigned long size = 0;
  unsigned char* data = FileUtils::getInstance()->getFileData(name.c_str(), "rb", &size);
  if (!data) {
    engineLog("can not get file data of %s", name.c_str());
    lua_pushfstring(L, "\n\tcan not get file data of %s", name.c_str());
    return 1;
  }
  std::string chunk = "@" + name;
  int rc = luaL_loadbuffer(L, reinterpret_cast<const char*>(data), size, chunk.c_str());
  delete[] data;
  if (rc != 0) {
    // A syntax error is an error of the require itself, not a miss.
    return lua_error(L);
  }
  return 1;
}

void installLoader(lua_State* L) {
  lua_getglobal(L, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "loaders");
  if (lua_istable(L, -1)) {
    // Right after the preload searcher, ahead of the plain-file ones.
    int n = static_cast<int>(lua_objlen(L, -1));
    for (int i = n; i >= 2; --i) {
      lua_rawgeti(L, -1, i);
      lua_rawseti(L, -2, i + 1);
    }
    lua_pushcfunction(L, fileUtilsLoader);
    lua_rawseti(L, -2, 2);
  }
  lua_pop(L, 2);
}

}  // namespace

ScriptEngine::ScriptEngine() {
  m_L = luaL_newstate();
  luaL_openlibs(m_L);
  tolua_open(m_L);
  installLoader(m_L);
  registerPointType(m_L);
  if (stateHook()) stateHook()(m_L);
}

ScriptEngine::~ScriptEngine() {
  if (m_L) lua_close(m_L);
}

ScriptEngine* ScriptEngine::getInstance() {
  if (!g_default) g_default = new ScriptEngine();
  return g_default;
}

void ScriptEngine::destroyInstance() {
  if (g_current == g_default) g_current = nullptr;
  delete g_default;
  g_default = nullptr;
}

unsigned ScriptEngine::totalErrorCount() {
  return g_totalErrors;
}

void ScriptEngine::setCurrent(ScriptEngine* e) {
  g_current = e;
}
ScriptEngine* ScriptEngine::current() {
  return g_current;
}
void ScriptEngine::setStateHook(StateHook hook) {
  stateHook() = std::move(hook);
}

lua_State* ScriptEngine::getLuaState() const {
  return m_L;
}

void ScriptEngine::reportError(const char* msg) {
  ++m_errors;
  ++g_totalErrors;
  // Error priority: a failing script stands out from the engine's debug lines.
  engineError("[LUA ERROR] %s", msg ? msg : "(no message)");
}

int ScriptEngine::pcall(int nargs, int nresults) {
  int funcIdx = lua_gettop(m_L) - nargs;
  lua_pushcfunction(m_L, traceback);
  lua_insert(m_L, funcIdx);
  int rc = lua_pcall(m_L, nargs, nresults, funcIdx);
  lua_remove(m_L, funcIdx);
  if (rc != 0) {
    reportError(lua_tostring(m_L, -1));
    lua_pop(m_L, 1);
  }
  return rc;
}

int ScriptEngine::executeString(const char* code) {
  if (!code) return 1;
  int top = lua_gettop(m_L);
  if (luaL_loadbuffer(m_L, code, std::char_traits<char>::length(code), "[string]") != 0) {
    reportError(lua_tostring(m_L, -1));
    lua_settop(m_L, top);
    return 1;
  }
  int rc = pcall(0, 0);
  lua_settop(m_L, top);
  return rc;
}

int ScriptEngine::executeScriptFile(const char* filename) {
  if (!filename) return 1;
  int top = lua_gettop(m_L);
  // A module request: the loader reads it through the file utilities.
  lua_getglobal(m_L, "require");
  if (!lua_isfunction(m_L, -1)) {
    lua_settop(m_L, top);
    reportError("require is not available");
    return 1;
  }
  lua_pushstring(m_L, filename);
  int rc = pcall(1, 0);
  lua_settop(m_L, top);
  return rc;
}

int ScriptEngine::executeGlobalFunction(const char* name) {
  if (!name) return 0;
  int top = lua_gettop(m_L);
  lua_getglobal(m_L, name);
  if (!lua_isfunction(m_L, -1)) {
    engineLog("[LUA ERROR] name '%s' does not represent a Lua function", name);
    lua_settop(m_L, top);
    return 0;
  }
  int ret = 0;
  if (pcall(0, 1) == 0) {
    if (lua_isnumber(m_L, -1))
      ret = static_cast<int>(lua_tointeger(m_L, -1));
    else if (lua_isboolean(m_L, -1))
      ret = lua_toboolean(m_L, -1);
  }
  lua_settop(m_L, top);
  return ret;
}

void ScriptEngine::pushString(const char* s) {
  if (s)
    lua_pushstring(m_L, s);
  else
    lua_pushnil(m_L);
  ++m_pushed;
}
void ScriptEngine::pushString(const char* s, size_t len) {
  if (s)
    lua_pushlstring(m_L, s, len);
  else
    lua_pushnil(m_L);
  ++m_pushed;
}
void ScriptEngine::pushInt(int n) {
  lua_pushinteger(m_L, n);
  ++m_pushed;
}
void ScriptEngine::pushNumber(double d) {
  lua_pushnumber(m_L, d);
  ++m_pushed;
}
void ScriptEngine::pushBoolean(bool b) {
  lua_pushboolean(m_L, b);
  ++m_pushed;
}
void ScriptEngine::pushNil() {
  lua_pushnil(m_L);
  ++m_pushed;
}
void ScriptEngine::pushObject(void* obj, const char* typeName) {
  if (obj && typeName)
    tolua_pushusertype(m_L, obj, typeName);
  else
    lua_pushnil(m_L);
  ++m_pushed;
}
void ScriptEngine::clean() {
  int n = m_pushed < lua_gettop(m_L) ? m_pushed : lua_gettop(m_L);
  if (n > 0) lua_pop(m_L, n);
  m_pushed = 0;
}

int ScriptEngine::executeFunctionByHandler(int handler, int nargs) {
  int top = lua_gettop(m_L);
  if (nargs < 0) nargs = 0;
  if (nargs > top) nargs = top;
  m_pushed = m_pushed > nargs ? m_pushed - nargs : 0;
  int base = top - nargs;
  pushHandlerTable(m_L);
  lua_rawgeti(m_L, -1, handler);
  lua_remove(m_L, -2);
  if (!lua_isfunction(m_L, -1)) {
    engineLog("[LUA ERROR] function refid '%d' does not reference a Lua function", handler);
    lua_settop(m_L, base);
    return 0;
  }
  lua_insert(m_L, base + 1);
  int ret = 0;
  if (pcall(nargs, 1) == 0) {
    if (lua_isnumber(m_L, -1))
      ret = static_cast<int>(lua_tointeger(m_L, -1));
    else if (lua_isboolean(m_L, -1))
      ret = lua_toboolean(m_L, -1);
  }
  lua_settop(m_L, base);
  return ret;
}

bool ScriptEngine::isFunction(lua_State* L, int lo, const char* type, int def, tolua_Error* err) {
  if (def && lua_gettop(L) < std::abs(lo)) return true;
  if (lua_isfunction(L, lo)) return true;
  if (err) {
    err->index = lo;
    err->array = 0;
    err->type = type;
  }
  return false;
}

int ScriptEngine::registerFunction(lua_State* L, int lo) {
  if (!lua_isfunction(L, lo)) return 0;
  int abs = lo > 0 || lo <= LUA_REGISTRYINDEX ? lo : lua_gettop(L) + lo + 1;
  pushHandlerTable(L);
  int id = ++g_nextHandler;
  lua_pushvalue(L, abs);
  lua_rawseti(L, -2, id);
  lua_pop(L, 1);
  return id;
}

void ScriptEngine::unregisterFunction(lua_State* L, int handler) {
  pushHandlerTable(L);
  lua_pushnil(L);
  lua_rawseti(L, -2, handler);
  lua_pop(L, 1);
}

}  // namespace platform
