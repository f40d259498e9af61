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
#include "platform/syslog.h"

namespace platform {
namespace {

ScriptEngine* g_default = nullptr;
ScriptEngine* g_current = nullptr;
ScriptEngine::StateHook& stateHook() {
  static ScriptEngine::StateHook* h = new ScriptEngine::StateHook();
  return *h;
}

ScriptEngine::ErrorListener& errorListener() {
  static ScriptEngine::ErrorListener* l = new ScriptEngine::ErrorListener();
  return *l;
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

// A name for the function at the top of the stack: a global, or a field of a global table
// (a module like string, or a class table like CsvFile). Raw access only: no metamethod runs.
bool globalNameOf(lua_State* L, std::string* out) {
  int fn = lua_gettop(L);
  bool found = false;
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  int globals = lua_gettop(L);
  lua_pushnil(L);
  while (!found && lua_next(L, globals) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      if (lua_rawequal(L, -1, fn)) {
        *out = lua_tostring(L, -2);
        found = true;
      } else if (lua_istable(L, -1) && !lua_rawequal(L, -1, globals)) {
        int t = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, t) != 0) {
          if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, fn)) {
            *out = std::string(lua_tostring(L, -4)) + "." + lua_tostring(L, -2);
            found = true;
            lua_pop(L, 2);
            break;
          }
          lua_pop(L, 1);
        }
      }
    }
    lua_pop(L, found ? 2 : 1);
  }
  lua_settop(L, fn);
  return found;
}

// One traceback line per level, as Lua's own, except that a native function is named
// where a global or a module field holds it (instead of its address).
void appendTraceback(lua_State* L, lua_State* L1, std::string* out, int level) {
  const int kFirst = 12, kLast = 10;
  lua_Debug ar;
  int last = level;
  while (lua_getstack(L1, last, &ar)) ++last;  // one past the deepest level
  *out += "\nstack traceback:";
  for (int lv = level; lv < last; ++lv) {
    if (last - level > kFirst + kLast && lv == level + kFirst) {
      *out += "\n\t...";
      lv = last - kLast - 1;
      continue;
    }
    if (!lua_getstack(L1, lv, &ar) || !lua_getinfo(L1, "Slnf", &ar)) break;
    if (L1 != L) lua_xmove(L1, L, 1);
    std::string line = "\n\t";
    line += ar.short_src;
    line += ':';
    if (ar.currentline > 0) line += std::to_string(ar.currentline) + ":";
    std::string global;
    if (ar.namewhat && *ar.namewhat) {
      line += std::string(" in function '") + ar.name + "'";
    } else if (*ar.what == 'm') {
      line += " in main chunk";
    } else if (*ar.what == 'C') {
      line +=
          globalNameOf(L, &global) ? " in function '" + global + "'" : std::string(" in a native function");
    } else {
      line += std::string(" in function <") + ar.short_src + ":" + std::to_string(ar.linedefined) + ">";
    }
    lua_pop(L, 1);  // the function from "f"
    *out += line;
  }
}

}  // namespace

int ScriptEngine::traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_isstring(L, -1))
      msg = lua_tostring(L, -1);
    else
      msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  std::string text = msg;
  appendTraceback(L, L, &text, 1);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

namespace {
// debug.traceback([thread,] [message [, level]]) with the same naming of native functions.
int debugTraceback(lua_State* L) {
  lua_State* L1 = L;
  int arg = 0;
  if (lua_isthread(L, 1)) {
    L1 = lua_tothread(L, 1);
    arg = 1;
  }
  if (!lua_isnoneornil(L, arg + 1) && !lua_isstring(L, arg + 1)) {
    lua_pushvalue(L, arg + 1);  // a non-text message is returned untouched
    return 1;
  }
  int level = static_cast<int>(luaL_optinteger(L, arg + 2, L1 == L ? 1 : 0));
  std::string text;
  if (const char* msg = lua_tostring(L, arg + 1)) text = msg;
  std::string trace;
  appendTraceback(L, L1, &trace, level < 0 ? 0 : level);
  text += text.empty() ? trace.substr(1) : trace;
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}
}  // namespace

namespace {

std::string moduleFileName(std::string name) {
  const std::string suffix = ".lua";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.erase(name.size() - suffix.size());
  for (char& c : name)
    if (c == '.') c = '/';
  return name + suffix;
}

// package.loaders entry: "a.b" or "a/b.lua" -> "a/b.lua", read through the file utilities.
// A miss says where it looked; require reports it (once, and not at all inside pcall).
int fileUtilsLoader(lua_State* L) {
  std::string name = moduleFileName(luaL_checkstring(L, 1));
  unsigned long size = 0;
  FileUtils* fu = FileUtils::getInstance();
  unsigned char* data = fu->getFileData(name.c_str(), "rb", &size);
  if (!data) {
    std::string text = "\n\tcan not get file data of " + name + "; " + fu->describeSearch(name);
    lua_pushlstring(L, text.data(), text.size());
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

// The preload searcher, silent on a miss: the game's own loader's places come first.
int quietPreload(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  if (lua_isstring(L, -1) && !lua_isnumber(L, -1)) {
    lua_pop(L, 1);
    lua_pushliteral(L, "");
  }
  return 1;
}

// The standard path searchers (package.path, package.cpath), tried in turn; a miss in all
// of them is one short line instead of every file name they tried.
int systemSearchers(lua_State* L) {
  int n = static_cast<int>(lua_objlen(L, lua_upvalueindex(1)));
  int places = 0;
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L, lua_upvalueindex(1), i);
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    if (lua_isfunction(L, -1)) return 1;
    if (lua_isstring(L, -1)) {
      size_t len = 0;
      const char* m = lua_tolstring(L, -1, &len);
      std::string text(m, len);
      for (size_t pos = text.find("\n\t"); pos != std::string::npos; pos = text.find("\n\t", pos + 2)) ++places;
    }
    lua_pop(L, 1);
  }
  lua_pushfstring(L, "\n\tnor on package.path or package.cpath (%d more places)", places);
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
    int loaders = lua_gettop(L);
    int n = static_cast<int>(lua_objlen(L, loaders));
    // [1] preload (quiet on a miss), [2] the file utilities, [3] the system's searchers.
    lua_newtable(L);
    int rest = lua_gettop(L);
    for (int i = 2; i <= n; ++i) {
      lua_rawgeti(L, loaders, i);
      lua_rawseti(L, rest, i - 1);
    }
    for (int i = n; i >= 2; --i) {
      lua_pushnil(L);
      lua_rawseti(L, loaders, i);
    }
    if (n >= 1) {
      lua_rawgeti(L, loaders, 1);
      lua_pushcclosure(L, quietPreload, 1);
      lua_rawseti(L, loaders, 1);
    }
    lua_pushcfunction(L, fileUtilsLoader);
    lua_rawseti(L, loaders, 2);
    lua_pushvalue(L, rest);
    lua_pushcclosure(L, systemSearchers, 1);
    lua_rawseti(L, loaders, 3);
    lua_settop(L, loaders);
  }
  lua_pop(L, 2);
}

}  // namespace

ScriptEngine::ScriptEngine() {
  m_L = luaL_newstate();
  luaL_openlibs(m_L);
  tolua_open(m_L);
  installLoader(m_L);
  lua_getglobal(m_L, "debug");
  if (lua_istable(m_L, -1)) {
    lua_pushcfunction(m_L, debugTraceback);
    lua_setfield(m_L, -2, "traceback");
  }
  lua_pop(m_L, 1);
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
  reportErrorOf(this, msg, true);
}

void ScriptEngine::reportErrorOf(ScriptEngine* e, const char* msg, bool counted) {
  if (counted) {
    if (e) ++e->m_errors;
    ++g_totalErrors;
  }
  // Error priority: a failing script stands out from the engine's debug lines. Every
  // script error, whoever ran the script, has this one prefix.
  engineError("[LUA ERROR] %s", msg ? msg : "(no message)");
  if (counted && errorListener()) errorListener()(msg ? msg : "(no message)");
}

void ScriptEngine::setErrorListener(ErrorListener listener) {
  errorListener() = std::move(listener);
}

int ScriptEngine::pcall(int nargs, int nresults) {
  int funcIdx = lua_gettop(m_L) - nargs;
  lua_pushcfunction(m_L, &ScriptEngine::traceback);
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
  // A missing script is no module error: say so, and where it was looked for.
  FileUtils* fu = FileUtils::getInstance();
  std::string file = moduleFileName(filename);
  std::string probe;
  if (!fu->getContents(file, &probe)) {
    std::string text = std::string("script file ") + filename + " not found: can not get file data of " + file +
                       "; " + fu->describeSearch(file);
    reportError(text.c_str());
    return 1;
  }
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
    // The lifecycle functions are optional: their absence is no error.
    sysLog(LOG_VERBOSE, "engine", "no global function '%s' to call; skipped", name);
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
