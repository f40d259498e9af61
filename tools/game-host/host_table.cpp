// The runner's script table `host`, and the calls a test uses to run frames and finish.
#include "host_table.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cstdio>

namespace gamehost {
namespace {
// Gives scripts the table `host`, whose C functions find their HostTable again through a pointer
// kept in the Lua registry under this key. install() has to run on a new state before scripts use
// the table or runScheduled() does any work, and detach() forgets the state before it is closed.
// Scheduled functions are held as registry references and called by id. The test functions leave
// their requests in `test`, where the code that drives the frames picks them up.
const char kSelfKey[] = "gamehost.self";

// Without the game library's handler (never in practice): Lua's own traceback.
int plainTraceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  // An error value that is neither string nor number has no text, so its type stands in: error({})
  // gives "(error object is a table value)".
  if (!msg) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  luaL_traceback(L, L, msg, 1);
  return 1;
}
}  // namespace

// The registry is shared by all coroutines of a state, so this works from a test's coroutine as
// well as from the main thread.
HostTable* HostTable::self(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kSelfKey);
  auto* h = static_cast<HostTable*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return h;
}

// m_nextId and m_errors are deliberately not reset here: ids go on rising across boots, so an old
// id cannot match a new entry, and the error count covers all boots.
void HostTable::install(lua_State* L) {
  m_L = L;
  m_entries.clear();
  m_exitRequested = false;
  m_exitCode = 0;
  m_frame = 0;
  test = Test();
  lua_pushlightuserdata(L, this);
  lua_setfield(L, LUA_REGISTRYINDEX, kSelfKey);
  static const luaL_Reg fns[] = {{"schedule", l_schedule}, {"unschedule", l_unschedule},
                                 {"exit", l_exit},         {"frame", l_frame},
                                 {"assets", l_assets},     {"writable", l_writable},
                                 {"args", l_args},         {"wait", l_wait},
                                 {"async", l_async},       {"done", l_done},
                                 {nullptr, nullptr}};
  lua_newtable(L);
  // With a null name, luaL_register fills the table on top of the stack and leaves it there for
  // lua_setglobal.
  luaL_register(L, nullptr, fns);
  lua_setglobal(L, "host");
}

void HostTable::detach() {
  m_L = nullptr;
  // The references are dropped without luaL_unref, since closing the state frees its registry.
  m_entries.clear();
  test = Test();
}

int HostTable::l_schedule(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  HostTable* h = self(L);
  lua_pushvalue(L, 1);
  // luaL_ref pops the copy pushed above and keeps the function from being collected until
  // unschedule releases it.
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
  // An unknown or already removed id is ignored, so unscheduling twice does no harm.
  if (it != h->m_entries.end()) {
    luaL_unref(L, LUA_REGISTRYINDEX, it->ref);
    h->m_entries.erase(it);
  }
  return 0;
}

int HostTable::l_exit(lua_State* L) {
  HostTable* h = self(L);
  int code = static_cast<int>(luaL_optinteger(L, 1, 0));
  // Only the request is recorded; the calling script runs on.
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

int HostTable::l_args(lua_State* L) {
  const std::vector<std::string>& args = self(L)->args;
  lua_createtable(L, static_cast<int>(args.size()), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    lua_pushlstring(L, args[i].data(), args[i].size());
    // Lua counts from 1, so args[0] becomes element 1.
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

// host.wait(n): the test's coroutine yields; the runner runs n frames and resumes it.
int HostTable::l_wait(lua_State* L) {
  HostTable* h = self(L);
  // Only the test's own coroutine may yield here; a scheduled function runs on the main state and
  // gets the error.
  if (h->test.thread != L)
    return luaL_error(L, "host.wait works only in a test function run by game-host --test");
  lua_Number n = luaL_optnumber(L, 1, 1);
  // Written as !(n >= 0) so that NaN is refused too; the upper bound keeps the cast to int in
  // range. Fractions are cut: 2.7 waits 2 frames.
  if (!(n >= 0) || n > 1e9) return luaL_argerror(L, 1, "a number of frames from 0");
  h->test.waitFrames = static_cast<int>(n);
  return lua_yield(L, 0);
}

// host.async([seconds]): the test ends at host.done(), not when its function returns.
int HostTable::l_async(lua_State* L) {
  HostTable* h = self(L);
  if (!h->test.thread) return luaL_error(L, "host.async works only in a test run by game-host --test");
  lua_Number s = luaL_optnumber(L, 1, 0);
  if (!(s >= 0)) return luaL_argerror(L, 1, "a time-out in seconds");
  h->test.async = true;
  h->test.asyncSeconds = static_cast<double>(s);
  return 0;
}

// host.done([message]): ends an async test; a message (or false, message) fails it here.
int HostTable::l_done(lua_State* L) {
  HostTable* h = self(L);
  if (!h->test.thread) return luaL_error(L, "host.done works only in a test run by game-host --test");
  if (h->test.done) return 0;  // the first call decides
  h->test.done = true;
  // done("x") fails with "x", done(false, "x") does the same with its message in second place, and
  // done(), done(nil) and done(true) pass.
  int msgAt = lua_isboolean(L, 1) ? 2 : 1;
  bool failed = lua_isboolean(L, 1) ? !lua_toboolean(L, 1) : !lua_isnoneornil(L, 1);
  if (failed) {
    h->test.doneFailed = true;
    // Level 1 is the function that called host.done, so the message starts with the script's own
    // file and line.
    luaL_where(L, 1);
    std::string where = lua_tostring(L, -1);
    lua_pop(L, 1);
    std::string msg = "host.done reported a failure";
    if (!lua_isnoneornil(L, msgAt)) {
      lua_getglobal(L, "tostring");
      lua_pushvalue(L, msgAt);
      lua_call(L, 1, 1);
      if (const char* m = lua_tostring(L, -1)) msg = m;
      lua_pop(L, 1);
    }
    h->test.doneMessage = where + msg;
  }
  return 0;
}

void HostTable::runScheduled(float dt) {
  if (!m_L) return;
  lua_State* L = m_L;
  // Ids of this frame's callbacks; one that is unscheduled meanwhile is skipped.
  std::vector<int> ids;
  // Ids are copied first because a callback may change m_entries and invalidate its iterators. A
  // function scheduled during this pass first runs in the next one.
  for (const Entry& e : m_entries) ids.push_back(e.id);
  for (int id : ids) {
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [id](const Entry& e) { return e.id == id; });
    if (it == m_entries.end()) continue;
    int top = lua_gettop(L);
    // The handler sits at top + 1, below the function and its argument, which is the index
    // lua_pcall is given.
    lua_pushcfunction(L, traceback ? traceback : plainTraceback);
    lua_rawgeti(L, LUA_REGISTRYINDEX, it->ref);
    lua_pushnumber(L, dt);
    if (lua_pcall(L, 1, 0, top + 1) != 0) {
      // Counted here (the engine did not run it), reported the engine's way.
      ++m_errors;
      const char* msg = lua_tostring(L, -1);
      if (reportError)
        reportError(msg, 0);
      else
        std::fprintf(stderr, "E/engine: [LUA ERROR] %s\n", msg ? msg : "(no message)");
      // An error in a scheduled function also fails the running test, unless the test has already
      // been decided.
      if (test.thread && !test.done) {
        test.done = test.doneFailed = true;
        test.doneMessage = msg ? msg : "(no message)";
      }
    }
    lua_settop(L, top);
  }
}

}  // namespace gamehost
