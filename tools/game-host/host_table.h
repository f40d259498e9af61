// The runner's own script table `host`: schedule, unschedule, exit, frame, assets, writable.
#pragma once
#include <string>
#include <vector>

struct lua_State;

namespace gamehost {

class HostTable {
 public:
  // Adds the table `host` to a new script state.
  void install(lua_State* L);
  // Calls every scheduled function with dt; errors are reported and counted.
  void runScheduled(float dt);
  // Forget the state (it is about to be closed).
  void detach();

  bool exitRequested() const { return m_exitRequested; }
  int exitCode() const { return m_exitCode; }
  unsigned errors() const { return m_errors; }
  void setFrame(unsigned frame) { m_frame = frame; }

  std::string assetsDir;
  std::string writableDir;

 private:
  static HostTable* self(lua_State* L);
  static int l_schedule(lua_State* L);
  static int l_unschedule(lua_State* L);
  static int l_exit(lua_State* L);
  static int l_frame(lua_State* L);
  static int l_assets(lua_State* L);
  static int l_writable(lua_State* L);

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
