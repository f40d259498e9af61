// game-host: runs a game headlessly. Plays the app's Java side and the engine's frame loop:
// loads libgame, creates the surface, forwards lifecycle events, tears down at exit.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_table.h"
#include "jvm_host.h"

struct lua_State;

namespace {

const int kExitUsage = 2;
const int kExitScriptError = 1;
const int kExitNoHostExit = 3;
const int kExitBoot = 4;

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
  std::vector<LifecycleEvent> lifecycle;
  bool jvm = true;
  bool failOnScriptError = false;
  bool requireExit = false;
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
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: game-host --assets DIR [options]\n"
               "  --assets DIR       packaged assets of the game (data.scp and/or plain files)\n"
               "  --writable DIR     writable storage (default: a fresh temporary directory)\n"
               "  --frames N         stop after N frames (default: run until host.exit)\n"
               "  --size WxH         surface size (default 1136x640)\n"
               "  --fps N            frame pacing (default 60; 0 runs frames back to back)\n"
               "  --lifecycle SPEC   events at frames: EVENT@N[,EVENT@N...], EVENT one of\n"
               "                     background, foreground, context-loss, back, menu\n"
               "  --ca-file PEM      trust anchor for HTTPS transfers\n"
               "  --classpath PATH   class path of the JVM (default: $CLASSPATH)\n"
               "  --no-jvm           run without a Java VM\n"
               "  --lib PATH         the game library (default: ../lib/libgame.so beside this program)\n"
               "  --fail-on-script-error  end with exit code 1 after the frame of a script error\n"
               "  --require-exit     reaching the frame limit without host.exit gives exit code 3\n"
               "  --strict           both of the above; --no-strict turns both off\n");
}

bool parseUnsigned(const std::string& s, long* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = std::atol(s.c_str());
  return true;
}

bool parseLifecycle(const std::string& spec, std::vector<LifecycleEvent>* out, std::string* err) {
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string item = spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? spec.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t at = item.find('@');
    long frame = 0;
    std::string what = item.substr(0, at);
    if (what == "bg") what = "background";
    if (what == "fg") what = "foreground";
    if (at == std::string::npos || !parseUnsigned(item.substr(at + 1), &frame) || frame < 1) {
      *err = "bad lifecycle item '" + item + "' (want EVENT@FRAME, FRAME from 1)";
      return false;
    }
    if (what != "background" && what != "foreground" && what != "context-loss" && what != "back" &&
        what != "menu") {
      *err = "unknown lifecycle event '" + what + "'";
      return false;
    }
    out->push_back(LifecycleEvent{static_cast<unsigned>(frame), what});
  }
  return true;
}

int parseArgs(int argc, char** argv, Options* o) {
  if (const char* cp = std::getenv("CLASSPATH")) o->classPath = cp;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "game-host: %s needs a value\n", a.c_str());
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (a == "--assets") {
      if (!value(&o->assets)) return kExitUsage;
    } else if (a == "--writable") {
      if (!value(&o->writable)) return kExitUsage;
    } else if (a == "--lib") {
      if (!value(&o->lib)) return kExitUsage;
    } else if (a == "--ca-file") {
      if (!value(&o->caFile)) return kExitUsage;
    } else if (a == "--classpath") {
      if (!value(&o->classPath)) return kExitUsage;
    } else if (a == "--frames") {
      if (!value(&v) || !parseUnsigned(v, &o->frames)) {
        std::fprintf(stderr, "game-host: --frames wants a count\n");
        return kExitUsage;
      }
    } else if (a == "--size") {
      long w = 0, h = 0;
      size_t x = std::string::npos;
      if (value(&v)) x = v.find('x');
      if (x == std::string::npos || !parseUnsigned(v.substr(0, x), &w) ||
          !parseUnsigned(v.substr(x + 1), &h) || w < 1 || h < 1) {
        std::fprintf(stderr, "game-host: --size wants WxH, for example 1136x640\n");
        return kExitUsage;
      }
      o->width = static_cast<int>(w);
      o->height = static_cast<int>(h);
    } else if (a == "--fps") {
      long fps = 0;
      if (!value(&v) || !parseUnsigned(v, &fps)) {
        std::fprintf(stderr, "game-host: --fps wants a number of frames per second (0: no pacing)\n");
        return kExitUsage;
      }
      o->fps = static_cast<double>(fps);
    } else if (a == "--lifecycle") {
      std::string err;
      if (!value(&v)) return kExitUsage;
      if (!parseLifecycle(v, &o->lifecycle, &err)) {
        std::fprintf(stderr, "game-host: --lifecycle: %s\n", err.c_str());
        return kExitUsage;
      }
    } else if (a == "--no-jvm") {
      o->jvm = false;
    } else if (a == "--fail-on-script-error") {
      o->failOnScriptError = true;
    } else if (a == "--require-exit") {
      o->requireExit = true;
    } else if (a == "--strict") {
      o->failOnScriptError = o->requireExit = true;
    } else if (a == "--no-strict") {
      o->failOnScriptError = o->requireExit = false;
    } else {
      std::fprintf(stderr, "game-host: unknown option '%s' (see --help)\n", a.c_str());
      return kExitUsage;
    }
  }
  if (o->assets.empty()) {
    std::fprintf(stderr, "game-host: --assets DIR is required\n");
    usage(stderr);
    return kExitUsage;
  }
  return 0;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return p;
  return std::string(buf) + "/" + p;
}

std::string defaultLibPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "libgame.so";
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  return dir + "/../lib/libgame.so";
}

template <class F>
bool bind(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!*fn)
    std::fprintf(stderr, "game-host: boot failed: %s has no entry point %s\n", "the game library", name);
  return *fn != nullptr;
}

void scriptHook(lua_State* L, void* ud) {
  static_cast<gamehost::HostTable*>(ud)->install(L);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = parseArgs(argc, argv, &o)) return rc;
  if (!isDir(o.assets)) {
    std::fprintf(stderr, "game-host: boot failed: assets directory %s does not exist\n", o.assets.c_str());
    return kExitBoot;
  }
  o.assets = absolute(o.assets);
  if (o.writable.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/game-host-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      std::fprintf(stderr, "game-host: boot failed: cannot create a writable directory under %s\n",
                   templ.c_str());
      return kExitBoot;
    }
    o.writable = buf.data();
  } else {
    ::mkdir(o.writable.c_str(), 0755);
    if (!isDir(o.writable)) {
      std::fprintf(stderr, "game-host: boot failed: writable directory %s cannot be created\n",
                   o.writable.c_str());
      return kExitBoot;
    }
  }
  o.writable = absolute(o.writable);
  if (o.writable.back() != '/') o.writable += '/';
  if (o.lib.empty()) o.lib = defaultLibPath();

  // The app's Java side: a VM that loads the library, as on a device.
  if (o.jvm) {
    std::string err;
    if (!gamehost::JvmHost::start(o.classPath, &err)) {
      std::fprintf(stderr, "game-host: no Java VM (%s); running without one\n", err.c_str());
    } else if (!gamehost::JvmHost::loadLibrary(o.lib, &err)) {
      std::fprintf(stderr, "game-host: the Java VM could not load %s (%s)\n", o.lib.c_str(), err.c_str());
    }
  }

  void* lib = ::dlopen(o.lib.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    std::fprintf(stderr, "game-host: boot failed: cannot load %s: %s\n", o.lib.c_str(), ::dlerror());
    gamehost::JvmHost::shutdown();
    return kExitBoot;
  }
  Game g;
  bool ok = bind(lib, "libgame_configure", &g.configure) && bind(lib, "libgame_set_ca_file", &g.setCaFile) &&
            bind(lib, "libgame_set_script_hook", &g.setScriptHook) &&
            bind(lib, "libgame_surface_created", &g.surfaceCreated) && bind(lib, "libgame_pause", &g.pause) &&
            bind(lib, "libgame_resume", &g.resume) && bind(lib, "libgame_frame", &g.frame) &&
            bind(lib, "libgame_key_back", &g.keyBack) && bind(lib, "libgame_key_menu", &g.keyMenu) &&
            bind(lib, "libgame_teardown", &g.teardown) &&
            bind(lib, "libgame_main_script_result", &g.mainScriptResult) &&
            bind(lib, "libgame_script_errors", &g.scriptErrors);
  if (!ok) {
    gamehost::JvmHost::shutdown();
    return kExitBoot;
  }

  gamehost::HostTable host;
  host.assetsDir = o.assets;
  host.writableDir = o.writable;
  g.configure(o.assets.c_str(), o.writable.c_str());
  if (!o.caFile.empty()) g.setCaFile(o.caFile.c_str());
  g.setScriptHook(scriptHook, &host);

  // First surface: launch, modules, pack, entry script.
  g.surfaceCreated(o.width, o.height);
  int rc = 0;
  bool booted = g.mainScriptResult() == 0;
  if (!booted) {
    std::fprintf(stderr,
                 "game-host: boot failed: script/main.lua did not run to its end (see the log above)\n");
    rc = kExitBoot;
  }

  using Clock = std::chrono::steady_clock;
  const double interval = o.fps > 0 ? 1.0 / o.fps : 0;
  auto last = Clock::now();
  auto next = last;
  unsigned frame = 0;
  bool limitReached = false;
  auto errorsSoFar = [&]() { return g.scriptErrors() + host.errors(); };
  while (booted && !host.exitRequested()) {
    if (o.frames >= 0 && frame >= static_cast<unsigned long>(o.frames)) {
      limitReached = true;
      break;
    }
    host.setFrame(++frame);
    for (const LifecycleEvent& e : o.lifecycle) {
      if (e.frame != frame) continue;
      if (e.what == "background")
        g.pause();
      else if (e.what == "foreground")
        g.resume();
      else if (e.what == "context-loss")
        g.surfaceCreated(o.width, o.height);
      else if (e.what == "back")
        g.keyBack();
      else
        g.keyMenu();
    }
    float dt;
    if (interval > 0) {
      auto now = Clock::now();
      dt = frame == 1 ? static_cast<float>(interval) : std::chrono::duration<float>(now - last).count();
      last = now;
    } else {
      dt = 1.0f / 60;
    }
    if (g.frame(dt)) host.runScheduled(dt);
    if (o.failOnScriptError && errorsSoFar() > 0) {
      std::fprintf(stderr, "game-host: script error in frame %u; stopping\n", frame);
      rc = kExitScriptError;
      break;
    }
    if (interval > 0) {
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
      auto now = Clock::now();
      if (next > now)
        std::this_thread::sleep_until(next);
      else
        next = now;  // behind: do not try to catch up
    }
  }
  if (rc == 0) {
    if (host.exitRequested()) {
      rc = host.exitCode();
    } else if (limitReached && o.requireExit) {
      std::fprintf(stderr, "game-host: frame limit %ld reached before host.exit\n", o.frames);
      rc = kExitNoHostExit;
    }
  }

  unsigned before = errorsSoFar();
  g.teardown();
  host.detach();
  if (rc == 0 && o.failOnScriptError && errorsSoFar() > before) {
    std::fprintf(stderr, "game-host: script error during teardown\n");
    rc = kExitScriptError;
  }
  gamehost::JvmHost::shutdown();
  std::fflush(stdout);
  return rc;
}
