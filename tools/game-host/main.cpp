// game-host: runs a game headlessly. Plays the app's Java side and the engine's frame loop:
// loads libgame, creates the surface, forwards lifecycle events, tears down at exit. For the
// game programmer it also restarts the game on save, runs test files and reads a console.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "jvm_host.h"
#include "runner.h"
#include "test_runner.h"
#include "watcher.h"

namespace {

// main also returns host.exit's own code unchanged, so a script can end the process with one of
// these numbers too.
const int kExitUsage = 2;
const int kExitScriptError = 1;
const int kExitNoHostExit = 3;
const int kExitBoot = 4;

using gamehost::LifecycleEvent;
using gamehost::Options;
using gamehost::Runner;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: game-host --assets DIR [options] [-- ARG...]\n"
               "       game-host --assets DIR --test PATH... [--junit FILE] [options]\n"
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
               "  --strict           both of the above; --no-strict turns both off\n"
               "  --watch            restart the game when a file under --assets changes (Ctrl-C quits)\n"
               "  --console          read Lua from standard input between frames, in the game's state\n"
               "  --test PATH...     run the test_* functions of test files (test_*.lua under a\n"
               "                     directory), each in a freshly booted game; exit code 1 on a failure\n"
               "  --junit FILE       with --test: also write the results as JUnit XML\n"
               "  --test-timeout S   with --test: time limit of one test in seconds (default 10)\n"
               "  -- ARG...          the rest goes to the scripts as host.args()\n");
}

// Takes digits only, so "-1", "+5", "7 " and the empty string are refused. The limit of nine
// digits keeps the value at 999999999 or less, which fits an int, so atol cannot overflow. On
// failure *out is left as it was.
bool parseUnsigned(const std::string& s, long* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = std::atol(s.c_str());
  return true;
}

// Splits at commas and appends in the order given: "background@10,back@20" gives {10, background}
// and {20, back}. Items before a bad one are already in *out when this returns false; parseArgs
// then gives up on the whole command line.
bool parseLifecycle(const std::string& spec, std::vector<LifecycleEvent>* out, std::string* err) {
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string item = spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // npos + 1 would wrap to 0 and start over, so the last item sets pos one past the size, which
    // ends the loop.
    pos = comma == std::string::npos ? spec.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t at = item.find('@');
    long frame = 0;
    // Without '@' this is the whole item. The npos test below must come first, because
    // item.substr(at + 1) would then parse the item from its start.
    std::string what = item.substr(0, at);
    // The short forms are replaced here, since Runner::frame compares with the long names only.
    if (what == "bg") what = "background";
    if (what == "fg") what = "foreground";
    if (at == std::string::npos || !parseUnsigned(item.substr(at + 1), &frame) || frame < 1) {
      *err = "bad lifecycle item '" + item + "' (want EVENT@FRAME, FRAME from 1)";
      return false;
    }
    // Runner::frame handles whatever it does not recognise as the menu key, so only these five
    // names may get through.
    if (what != "background" && what != "foreground" && what != "context-loss" && what != "back" &&
        what != "menu") {
      *err = "unknown lifecycle event '" + what + "'";
      return false;
    }
    out->push_back(LifecycleEvent{static_cast<unsigned>(frame), what});
  }
  return true;
}

// Returns 0 to go on or the exit code. Options apply from left to right: a later value replaces an
// earlier one and --strict and --no-strict override each other, while --lifecycle and --test add
// to their lists.
int parseArgs(int argc, char** argv, Options* o) {
  // Read before the loop, so that --classpath replaces it.
  if (const char* cp = std::getenv("CLASSPATH")) o->classPath = cp;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument whatever it looks like, so "--lib --watch" makes "--watch" the path.
    // Advancing i keeps the loop from reading the value as an option.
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
      // x stays npos when the value is missing, so one test covers that case and a value without
      // 'x'. For "1136x640" x is 4, which splits it into "1136" and "640".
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
      // Remembers that the rate was asked for: test runs drop the default of 60 but keep a given
      // one.
      o->fpsGiven = true;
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
    } else if (a == "--watch") {
      o->watch = true;
    } else if (a == "--console") {
      o->console = true;
    } else if (a == "--test") {
      // The first path is required and may start with '-'; the ones after it are taken up to the
      // next argument that does.
      if (!value(&v)) return kExitUsage;
      o->tests.push_back(v);
      while (i + 1 < argc && argv[i + 1][0] != '-') o->tests.push_back(argv[++i]);
    } else if (a == "--junit") {
      if (!value(&o->junit)) return kExitUsage;
    } else if (a == "--test-timeout") {
      char* end = nullptr;
      double t = value(&v) ? std::strtod(v.c_str(), &end) : 0;
      // end stays null when the value is missing, and *end is not zero after trailing text, as in
      // "10s". !(t > 0) also refuses NaN, which t <= 0 would let through, and the upper bound
      // refuses infinity.
      if (!end || *end || !(t > 0) || t > 86400) {
        std::fprintf(stderr, "game-host: --test-timeout wants a number of seconds above 0\n");
        return kExitUsage;
      }
      o->testTimeout = t;
    } else if (a == "--") {
      // Nothing after "--" is parsed here, so script arguments may look like host options.
      o->args.assign(argv + i + 1, argv + argc);
      break;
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
  // Combinations are checked after the loop, so the order of the options does not matter.
  if (!o->tests.empty() && (o->watch || o->console)) {
    std::fprintf(stderr, "game-host: --test runs on its own, without --watch or --console\n");
    return kExitUsage;
  }
  if (!o->junit.empty() && o->tests.empty()) {
    std::fprintf(stderr, "game-host: --junit FILE goes with --test\n");
    return kExitUsage;
  }
  return 0;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only joins the path to the working directory; "." and ".." stay in it. If the working directory
// cannot be read, the path comes back as it was.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return p;
  return std::string(buf) + "/" + p;
}

std::string defaultLibPath() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A program
  // at /opt/g/bin/game-host gives /opt/g/bin/../lib/libgame.so. If the link cannot be read, the
  // bare name leaves the search to dlopen.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "libgame.so";
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  return dir + "/../lib/libgame.so";
}

// Why play returned. main turns kExit into the script's code, kScriptError into 1 and kLimit into
// 3 under --require-exit; the others give 0. With a watcher, kChanged restarts at once, while
// kInterrupted and kInputEnded end the program.
enum class Stop { kExit, kLimit, kScriptError, kChanged, kInterrupted, kInputEnded };

// Runs frames until the game ends, the frame limit, a fatal script error, a change under
// the assets (watch), an interrupt or the end of the console's input. Between paced frames
// it sleeps in poll() on the watcher and the console, so neither is polled busily.
Stop play(Runner& r, gamehost::Watcher* watcher, gamehost::Console* console, unsigned* framesRun) {
  using Clock = std::chrono::steady_clock;
  const Options& o = r.opts;
  const double interval = o.fps > 0 ? 1.0 / o.fps : 0;
  auto last = Clock::now();
  auto next = last;
  unsigned frame = 0;
  for (;;) {
    // Exit is tested before the limit, so a host.exit in frame 10 of --frames 10 counts as an exit
    // and satisfies --require-exit. A host.exit during boot ends the run before frame 1.
    if (r.host.exitRequested()) return Stop::kExit;
    if (gamehost::interrupted()) return Stop::kInterrupted;
    // A negative count means no limit; --frames 0 stops before the first frame.
    if (o.frames >= 0 && frame >= static_cast<unsigned long>(o.frames)) return Stop::kLimit;
    ++frame;
    *framesRun = frame;
    float dt;
    if (interval > 0) {
      auto now = Clock::now();
      // Frame 1 has no earlier frame to measure from and gets the nominal step. Later frames get
      // the real time since the one before, so a slow frame is followed by a larger dt.
      dt = frame == 1 ? static_cast<float>(interval) : std::chrono::duration<float>(now - last).count();
      last = now;
    } else {
      // Unpaced frames get a fixed step, so game time follows the frame count and not the machine:
      // 600 frames are 10 seconds of game time.
      dt = 1.0f / 60;
    }
    r.frame(frame, dt);
    // Compares with zero, not with a count taken before the frame, so an error still counted from
    // boot also stops the run after frame 1.
    if (o.failOnScriptError && r.errorsSoFar() > 0) {
      std::fprintf(stderr, "game-host: script error in frame %u; stopping\n", frame);
      return Stop::kScriptError;
    }
    if (console) {
      // Console input runs here, between frames. The state is fetched anew each time because a
      // restart under --watch replaces it.
      console->step(r.state());
      if (console->finished()) return Stop::kInputEnded;
    }
    // Wait for the next frame, or only look (fps 0), at the watcher and the console.
    int timeoutMs = 0;
    if (interval > 0) {
      // The due time moves on by whole intervals, so small delays do not add up. At 50 fps frames
      // are due at 20 and 40 ms; one done at 5 ms waits 15. If the second frame ends at 70 ms,
      // next becomes 70 and the frame after the following one is due at 90.
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
      auto now = Clock::now();
      if (next > now)
        timeoutMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
      else
        next = now;  // behind: do not try to catch up
    }
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The body runs at least once, so the watcher and the console get a look even when no time is
    // left or fps is 0. After an early wake-up by input the loop sleeps for the rest of the
    // interval.
    do {
      pollfd fds[2];
      nfds_t n = 0;
      if (watcher) fds[n++] = pollfd{watcher->fd(), POLLIN, 0};
      // A console that finishes during the wait leaves the set, because a descriptor at end of
      // input is ready at each poll and would turn the wait into a busy loop.
      if (console && !console->finished()) fds[n++] = pollfd{console->fd(), POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      // A negative timeout would make poll wait without limit.
      if (left < 0) left = 0;
      int ready = ::poll(fds, n, left);  // n == 0: a plain sleep
      if (ready > 0) {
        for (nfds_t i = 0; i < n; ++i) {
          // poll reports hang-ups and errors without being asked. They are passed on like data, so
          // that the reader gets to see the end of its input.
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          if (watcher && fds[i].fd == watcher->fd()) {
            // Events for which drain returns false do not end the wait.
            if (watcher->drain()) return Stop::kChanged;
          } else if (console) {
            console->readInput();
          }
        }
      }
      // A signal makes poll return -1, which skips the block above and gets here without waiting
      // for the interval to end.
      if (gamehost::interrupted()) return Stop::kInterrupted;
    } while (Clock::now() < until);
  }
}

// Names the first five in sorted order and counts the rest: seven names give "a, b, c, d, e and 2
// more".
std::string listChanges(const std::set<std::string>& names) {
  std::string text;
  size_t shown = 0;
  for (const std::string& n : names) {
    if (shown == 5) {
      text += " and " + std::to_string(names.size() - shown) + " more";
      break;
    }
    text += (shown ? ", " : "") + n;
    ++shown;
  }
  return text;
}

}  // namespace

// Settles the options, starts the VM, loads the library, then either runs the tests or loops over
// boot, play and teardown. Returns after the VM step go through JvmHost::shutdown, also when no VM
// was started, so shutdown must accept that case.
int main(int argc, char** argv) {
  // print() and the log lines stay in order when both go to one pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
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
    // The result of mkdir is ignored because it also fails for a directory that exists already;
    // this test decides. mkdir makes only the last part of the path.
    if (!isDir(o.writable)) {
      std::fprintf(stderr, "game-host: boot failed: writable directory %s cannot be created\n",
                   o.writable.c_str());
      return kExitBoot;
    }
  }
  o.writable = absolute(o.writable);
  if (o.writable.back() != '/') o.writable += '/';
  if (o.lib.empty()) o.lib = defaultLibPath();
  if (!o.tests.empty() && !o.fpsGiven) o.fps = 0;  // tests run frames back to back

  // The app's Java side: a VM that loads the library, as on a device.
  if (o.jvm) {
    // Neither failure ends the run: the message is printed and the game goes on without the VM or
    // its natives.
    std::string err;
    if (!gamehost::JvmHost::start(o.classPath, &err)) {
      std::fprintf(stderr, "game-host: no Java VM (%s); running without one\n", err.c_str());
    } else if (!gamehost::JvmHost::loadLibrary(o.lib, &err)) {
      std::fprintf(stderr, "game-host: the Java VM could not load %s (%s)\n", o.lib.c_str(), err.c_str());
    }
  }

  // Runner copies the options, so the paths and defaults above must be final by now; later changes
  // to o would not reach r.opts.
  Runner r(o);
  if (!r.load()) {
    gamehost::JvmHost::shutdown();
    return kExitBoot;
  }

  if (!o.tests.empty()) {
    int rc = gamehost::runTests(r);
    gamehost::JvmHost::shutdown();
    std::fflush(stdout);
    return rc;
  }

  std::unique_ptr<gamehost::Watcher> watcher;
  if (o.watch) {
    watcher.reset(new gamehost::Watcher());
    std::string err;
    // Without a working watcher nothing could trigger a restart, so this ends the program instead
    // of running unwatched.
    if (!watcher->start(o.assets, o.writable, &err)) {
      std::fprintf(stderr, "game-host: --watch: cannot watch %s (%s)\n", o.assets.c_str(), err.c_str());
      gamehost::JvmHost::shutdown();
      return kExitBoot;
    }
    // Ctrl-C then only sets a flag, and the loop below can still tear down the game and the VM.
    // Without --watch or --console the signal keeps its default effect.
    gamehost::catchInterrupts();
  }
  std::unique_ptr<gamehost::Console> console;
  if (o.console) {
    // Needs the entry points that r.load() bound.
    console.reset(new gamehost::Console(r.g.reportError, r.g.traceback));
    gamehost::catchInterrupts();
  }

  int rc = 0;
  bool consoleStarted = false;
  // One round is one life of the game. Without a watcher there is exactly one; with it, a change
  // leads to the next boot in the same process and VM.
  for (;;) {
    bool booted = r.boot();
    if (console && !consoleStarted) {
      console->start();  // once, after the first boot's output: it outlives --watch's restarts
      consoleStarted = true;
    }
    // A failed boot keeps this value, which under --watch leads to the wait for the next save and
    // not to the end of the program.
    Stop stop = Stop::kExit;
    unsigned frames = 0;
    if (!booted) {
      std::fprintf(stderr,
                   "game-host: boot failed: script/main.lua did not run to its end (see the log above)\n");
      rc = kExitBoot;
    } else {
      stop = play(r, watcher.get(), console.get(), &frames);
      rc = 0;
      if (stop == Stop::kScriptError) {
        rc = kExitScriptError;
      } else if (stop == Stop::kExit) {
        rc = r.host.exitCode();
      } else if (stop == Stop::kLimit && o.requireExit) {
        std::fprintf(stderr, "game-host: frame limit %ld reached before host.exit\n", o.frames);
        rc = kExitNoHostExit;
      }
    }
    if (watcher && stop == Stop::kChanged) {
      std::set<std::string> changed = watcher->settle(150);
      std::fprintf(stderr, "game-host: %s changed; restarting\n", listChanges(changed).c_str());
      // The old game must be gone before the next boot. Its exit code and teardown errors are
      // dropped, as the restart replaces the run.
      r.teardown();
      continue;
    }
    // Teardown can still run scripts. Only errors added by it count here, and only if rc is still
    // 0, so an earlier failure keeps its own code: 2 errors before and 3 after turn 0 into 1.
    unsigned before = r.errorsSoFar();
    r.teardown();
    if (rc == 0 && o.failOnScriptError && r.errorsSoFar() > before) {
      std::fprintf(stderr, "game-host: script error during teardown\n");
      rc = kExitScriptError;
    }
    if (!watcher || stop == Stop::kInterrupted || stop == Stop::kInputEnded) break;
    // Watching: the game ended or failed to boot; the next save starts it again.
    if (booted)
      std::fprintf(stderr, "game-host: the game ended (exit code %d); waiting for a change under %s\n", rc,
                   o.assets.c_str());
    else
      std::fprintf(stderr, "game-host: waiting for a change under %s (Ctrl-C quits)\n", o.assets.c_str());
    if (!watcher->waitForChange()) break;
    std::set<std::string> changed = watcher->settle(150);
    std::fprintf(stderr, "game-host: %s changed; restarting\n", listChanges(changed).c_str());
  }
  // Interrupting is the normal way to leave --watch, so the last game's exit code does not matter.
  if (watcher && gamehost::interrupted()) rc = 0;
  gamehost::JvmHost::shutdown();
  std::fflush(stdout);
  return rc;
}
