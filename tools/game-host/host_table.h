// The runner's own script table `host`: schedule, unschedule, exit, frame, assets, writable,
// args, and inside a test run wait, async and done.
#pragma once
#include <string>
#include <vector>

struct lua_State;

namespace gamehost {

class HostTable {
 public:
  // Adds the table `host` to a new script state (a new boot: exit request and schedule start over).
  void install(lua_State* L);
  // Calls every scheduled function with dt; errors are reported and counted.
  void runScheduled(float dt);
  // Forget the state (it is about to be closed).
  void detach();
  lua_State* state() const { return m_L; }

  bool exitRequested() const { return m_exitRequested; }
  int exitCode() const { return m_exitCode; }
  unsigned errors() const { return m_errors; }
  void setFrame(unsigned frame) { m_frame = frame; }

  std::string assetsDir;
  std::string writableDir;
  std::vector<std::string> args;
  // The engine's message handler and error report (from the game library).
  int (*traceback)(lua_State*) = nullptr;
  void (*reportError)(const char*, int) = nullptr;

  // A test in progress (game-host --test): the coroutine it runs in and what it asked for.
  struct Test {
    lua_State* thread = nullptr;  // null: no test is running
    int waitFrames = 0;           // host.wait: frames to run before resuming
    bool async = false;           // host.async: ends with host.done
    double asyncSeconds = 0;      // its time-out (0: the run's own)
    bool done = false;
    bool doneFailed = false;
    std::string doneMessage;  // "file:line: message" when done failed
  } test;

 private:
  static HostTable* self(lua_State* L);
  static int l_schedule(lua_State* L);
  static int l_unschedule(lua_State* L);
  static int l_exit(lua_State* L);
  static int l_frame(lua_State* L);
  static int l_assets(lua_State* L);
  static int l_writable(lua_State* L);
  static int l_args(lua_State* L);
  static int l_wait(lua_State* L);
  static int l_async(lua_State* L);
  static int l_done(lua_State* L);

  struct Entry {
    int id;
    int ref;  // in the registry
  };
  lua_State* m_L = nullptr;
  std::vector<Entry> m_entries;
  int m_nextId = 0;
  bool m_exitRequested = false;
  int m_exitCode = 0;
  unsigned m_errors = 0;
  unsigned m_frame = 0;
};

}  // namespace gamehost
