// Boot, frames and teardown of the game through libgame.so's entry points; a second boot
// in the same process starts from the same fresh state as the first.
#include "runner.h"

#include <dlfcn.h>

#include <csignal>
#include <cstdio>

namespace gamehost {
namespace {

// The type a signal handler may write to. It is never set back, so each loop that asks
// interrupted() sees the request, however many of them are nested.
volatile std::sig_atomic_t g_interrupted = 0;

void onSignal(int) {
  g_interrupted = 1;
}

// F is deduced from the Game field, so the symbol gets that field's type. Nothing checks it
// against the library: the signatures in Game must be kept in step by hand.
template <class F>
bool bind(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!*fn) std::fprintf(stderr, "game-host: boot failed: the game library has no entry point %s\n", name);
  return *fn != nullptr;
}

// ud is the address of Runner::host given in boot(), so the Runner must stay in place while the
// library holds the hook.
void scriptHook(lua_State* L, void* ud) {
  static_cast<HostTable*>(ud)->install(L);
}

}  // namespace

bool interrupted() {
  return g_interrupted != 0;
}

void catchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in poll() ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Runner::load() {
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a game. The handle is
  // never closed, since the pointers in g lead into the library.
  void* lib = ::dlopen(opts.lib.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    std::fprintf(stderr, "game-host: boot failed: cannot load %s: %s\n", opts.lib.c_str(), ::dlerror());
    return false;
  }
  // Stops at the first missing name, so one message is printed.
  bool ok = bind(lib, "libgame_configure", &g.configure) && bind(lib, "libgame_set_ca_file", &g.setCaFile) &&
            bind(lib, "libgame_set_script_hook", &g.setScriptHook) &&
            bind(lib, "libgame_surface_created", &g.surfaceCreated) && bind(lib, "libgame_pause", &g.pause) &&
            bind(lib, "libgame_resume", &g.resume) && bind(lib, "libgame_frame", &g.frame) &&
            bind(lib, "libgame_key_back", &g.keyBack) && bind(lib, "libgame_key_menu", &g.keyMenu) &&
            bind(lib, "libgame_teardown", &g.teardown) &&
            bind(lib, "libgame_main_script_result", &g.mainScriptResult) &&
            bind(lib, "libgame_script_errors", &g.scriptErrors) &&
            bind(lib, "libgame_script_traceback", &g.traceback) &&
            bind(lib, "libgame_report_script_error", &g.reportError) &&
            bind(lib, "libgame_set_error_listener", &g.setErrorListener);
  if (!ok) return false;
  host.assetsDir = opts.assets;
  host.writableDir = opts.writable;
  host.args = opts.args;
  host.traceback = g.traceback;
  host.reportError = g.reportError;
  return true;
}

bool Runner::boot() {
  // The teardown before destroyed the file utilities with their settings: give them again.
  g.configure(opts.assets.c_str(), opts.writable.c_str());
  if (!opts.caFile.empty()) g.setCaFile(opts.caFile.c_str());
  g.setScriptHook(scriptHook, &host);
  // First surface: launch, modules, pack, entry script.
  g.surfaceCreated(opts.width, opts.height);
  // Set even when main.lua failed, so that teardown() also clears up a failed boot.
  m_running = true;
  return g.mainScriptResult() == 0;
}

void Runner::frame(unsigned n, float dt) {
  host.setFrame(n);
  // Events come before the engine's frame, and several for one frame run in the order given.
  for (const LifecycleEvent& e : opts.lifecycle) {
    if (e.frame != n) continue;
    if (e.what == "background")
      g.pause();
    else if (e.what == "foreground")
      g.resume();
    else if (e.what == "context-loss")
      g.surfaceCreated(opts.width, opts.height);
    else if (e.what == "back")
      g.keyBack();
    else
      g.keyMenu();
  }
  // Scheduled functions are skipped when the engine's frame returns 0.
  if (g.frame(dt)) host.runScheduled(dt);
}

void Runner::teardown() {
  // Makes a call without a boot, or a second call, do nothing.
  if (!m_running) return;
  g.teardown();
  // Scripts can still run and report errors during g.teardown(), so the host table is detached
  // after it.
  host.detach();
  m_running = false;
}

}  // namespace gamehost
