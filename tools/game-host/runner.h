// The game as game-host drives it: options, the library's entry points, boot, frames, teardown.
#pragma once
#include <string>
#include <vector>

#include "host_table.h"

struct lua_State;

namespace gamehost {

struct LifecycleEvent {
  unsigned frame;
  std::string what;  // background, foreground, context-loss, back, menu
};

struct Options {
  std::string assets;
  std::string writable;
  std::string lib;
  std::string caFile;
  std::string classPath;
  long frames = -1;
  int width = 1136, height = 640;
  double fps = 60;
  bool fpsGiven = false;
  std::vector<LifecycleEvent> lifecycle;
  bool jvm = true;
  bool failOnScriptError = false;
  bool requireExit = false;
  bool watch = false;
  bool console = false;
  std::vector<std::string> tests;  // --test paths
  std::string junit;
  double testTimeout = 10;
  std::vector<std::string> args;  // after --
};

// The library's entry points.
struct Game {
  void (*configure)(const char*, const char*);
  void (*setCaFile)(const char*);
  void (*setScriptHook)(void (*)(lua_State*, void*), void*);
  void (*surfaceCreated)(int, int);
  void (*pause)();
  void (*resume)();
  int (*frame)(float);
  void (*keyBack)();
  void (*keyMenu)();
  void (*teardown)();
  int (*mainScriptResult)();
  unsigned (*scriptErrors)();
  int (*traceback)(lua_State*);
  void (*reportError)(const char*, int);
  void (*setErrorListener)(void (*)(const char*, void*), void*);
};

class Runner {
 public:
  explicit Runner(const Options& o) : opts(o) {}
  // dlopen and bind the entry points; false with a message on stderr.
  bool load();
  // Launch: configure, surface, modules, pack, main.lua. True when main.lua ran to its end.
  bool boot();
  // One frame: the lifecycle events due, the engine's frame, the scheduled functions.
  void frame(unsigned n, float dt);
  void teardown();
  bool running() const { return m_running; }
  unsigned errorsSoFar() const { return g.scriptErrors() + host.errors(); }
  lua_State* state() const { return host.state(); }

  Options opts;
  Game g{};
  HostTable host;

 private:
  bool m_running = false;
};

// Set by SIGINT/SIGTERM where game-host catches them (--watch, --console).
bool interrupted();
void catchInterrupts();

}  // namespace gamehost
