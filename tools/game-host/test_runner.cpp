// game-host --test: every test_* function of every test file runs in a game booted afresh
// for it, as a coroutine, so that host.wait can run frames in the middle of a test. A test
// passes when it returns (or, after host.async, calls host.done) without a script error.
#include "test_runner.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"

namespace gamehost {
namespace {

using Clock = std::chrono::steady_clock;

// A Result starts as a pass and the helpers below write to it only when something went wrong, so
// kind != kPass is the signal to stop.
struct Result {
  std::string file;
  std::string name;
  enum Kind { kPass, kFailure, kError, kTimeout } kind = kPass;
  std::string message;  // one line, "file:line: text" where a place is known
  std::string detail;   // the traceback
  double seconds = 0;
};

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool isFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sorting makes the order independent of the file system. Skipping names with a leading dot also
// drops "." and "..", which would recurse without end. A directory that cannot be opened adds
// nothing.
void findTests(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (n.empty() || n[0] == '.') continue;
    std::string p = dir + (dir.back() == '/' ? "" : "/") + n;
    // "test_" and ".lua" are 9 characters together, so a longer name has something between them:
    // test_a.lua counts, test_.lua does not.
    if (isDir(p))
      findTests(p, out);
    else if (n.size() > 9 && n.compare(0, 5, "test_") == 0 && n.compare(n.size() - 4, 4, ".lua") == 0)
      out->push_back(p);
  }
}

std::string firstLine(const std::string& s) {
  size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// "name:12: text": the message names its place already.
bool hasPlace(const std::string& msg) {
  // Looks at the first colon only. "main.lua:12: bad" has the digits 12 and a second colon after
  // it, so it has a place; "note: 12" has a space there and does not.
  size_t colon = msg.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  size_t i = colon + 1;
  size_t digits = 0;
  while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9') ++i, ++digits;
  return digits > 0 && i < msg.size() && msg[i] == ':';
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass through. As negative
  // chars they would fall below 0x20 and become '?'.
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += '?';  // not allowed in XML 1.0
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// "tests/test_ui.lua" gives "test_ui", the suite and class name in the report.
std::string stem(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".lua") == 0) base.resize(base.size() - 4);
  return base;
}

bool writeJunit(const std::string& out, const std::vector<Result>& results, double total) {
  FILE* f = std::fopen(out.c_str(), "w");
  if (!f) return false;
  // A null file counts over all files.
  auto count = [&](const std::string* file, Result::Kind k) {
    int n = 0;
    for (const Result& r : results)
      if ((!file || r.file == *file) && r.kind == k) ++n;
    return n;
  };
  int errors = count(nullptr, Result::kError);
  // Timeouts have no count of their own in the report, so they go in with the failures: 10 results
  // with 7 passes and 1 error give 2 failures.
  int failures = static_cast<int>(results.size()) - count(nullptr, Result::kPass) - errors;
  std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  std::fprintf(f,
               "<testsuites name=\"game-host\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
               results.size(), failures, errors, total);
  // Each file once, in the order of the first result, so the suites follow the run.
  std::vector<std::string> files;
  for (const Result& r : results)
    if (std::find(files.begin(), files.end(), r.file) == files.end()) files.push_back(r.file);
  for (const std::string& file : files) {
    int n = 0;
    double t = 0;
    for (const Result& r : results)
      if (r.file == file) ++n, t += r.seconds;
    int fe = count(&file, Result::kError);
    int ff = n - count(&file, Result::kPass) - fe;
    std::fprintf(
        f, "  <testsuite name=\"%s\" file=\"%s\" tests=\"%d\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
        xmlEscape(stem(file)).c_str(), xmlEscape(file).c_str(), n, ff, fe, t);
    for (const Result& r : results) {
      if (r.file != file) continue;
      std::fprintf(f, "    <testcase classname=\"%s\" name=\"%s\" file=\"%s\" time=\"%.3f\"",
                   xmlEscape(stem(file)).c_str(), xmlEscape(r.name).c_str(), xmlEscape(file).c_str(),
                   r.seconds);
      if (r.kind == Result::kPass) {
        std::fprintf(f, "/>\n");
        continue;
      }
      // A timeout is written as a failure element and told apart only by its type attribute.
      const char* tag = r.kind == Result::kError ? "error" : "failure";
      const char* type = r.kind == Result::kTimeout ? "timeout"
                         : r.kind == Result::kError ? "error"
                                                    : "failure";
      std::fprintf(f, ">\n      <%s message=\"%s\" type=\"%s\">%s</%s>\n    </testcase>\n", tag,
                   xmlEscape(r.message).c_str(), type, xmlEscape(r.detail).c_str(), tag);
    }
    std::fprintf(f, "  </testsuite>\n");
  }
  std::fprintf(f, "</testsuites>\n");
  // Buffered data may fail to reach the disk as late as the flush or the close, so both count.
  // fclose stands first in the return so that it runs whatever ok says.
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  return std::fclose(f) == 0 && ok;
}

// Each test goes through bootWith, a coroutine in the fresh state and a teardown. Script errors
// arrive by the side through onError, so the steps look at m_errors after each piece of script
// they let run.
class TestRun {
 public:
  explicit TestRun(Runner& r) : m_r(r) {}

  // Static because the library takes a plain function pointer; ud carries the TestRun. It only
  // records the text, and the test is ended later by the code that drives the frames.
  static void onError(const char* msg, void* ud) {
    auto* self = static_cast<TestRun*>(ud);
    self->m_errors.push_back(msg ? msg : "(no message)");
  }

  // Boots and loads the file; false with a failed result when either goes wrong.
  bool bootWith(const std::string& file, const std::string& name, Result* res) {
    // Drops what the previous game left, its teardown included, so that the list belongs to this
    // boot alone.
    m_errors.clear();
    if (!m_r.boot()) {
      res->kind = Result::kError;
      res->name = name;
      // The first error is reported because later ones are often its consequences.
      std::string first = m_errors.empty() ? "script/main.lua did not run to its end" : m_errors.front();
      res->message = "boot failed: " + firstLine(first);
      res->detail = first;
      return false;
    }
    lua_State* L = m_r.state();
    int top = lua_gettop(L);
    // The traceback function sits at top + 1 as the message handler, below the chunk. It has to be
    // called while the failing stack still exists, so it cannot be applied after lua_pcall
    // returns.
    lua_pushcfunction(L, m_r.g.traceback);
    int rc = luaL_loadfile(L, file.c_str());
    // Running the chunk only defines the test_* globals; the tests themselves are called by
    // runOne.
    if (rc == 0) rc = lua_pcall(L, 0, 0, top + 1);
    if (rc != 0) {
      const char* m = lua_tostring(L, -1);
      res->kind = Result::kError;
      res->name = name;
      res->message = firstLine(m ? m : "(no message)");
      res->detail = m ? m : "";
      lua_settop(L, top);
      return false;
    }
    // Removes the handler, so the state's stack is as it was before.
    lua_settop(L, top);
    return true;
  }

  std::vector<std::string> testNames() {
    std::vector<std::string> names;
    lua_State* L = m_r.state();
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
      // The key's type is tested before lua_tostring, which would turn a numeric key into a string
      // in place and confuse lua_next.
      if (lua_type(L, -2) == LUA_TSTRING && lua_isfunction(L, -1)) {
        std::string n = lua_tostring(L, -2);
        if (n.compare(0, 5, "test_") == 0) names.push_back(n);
      }
      // Drops the value and keeps the key, from which lua_next goes on.
      lua_pop(L, 1);
    }
    // Table order is unspecified; sorting gives the same run order each time.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs n frames or, with untilDone, as many as host.done takes; n is ignored then. The deadline
  // is looked at between frames only, so one long frame can overrun it. The outcome is in res,
  // which stays a pass when the frames simply ran.
  void frames(int n, Clock::time_point deadline, Result* res, bool untilDone) {
    HostTable& h = m_r.host;
    const bool paced = m_r.opts.fpsGiven && m_r.opts.fps > 0;
    const float dt = paced ? static_cast<float>(1.0 / m_r.opts.fps) : 1.0f / 60;
    for (int i = 0; untilDone || i < n; ++i) {
      if (Clock::now() > deadline) {
        res->kind = Result::kTimeout;
        return;
      }
      // The number goes on across several waits of one test, so --lifecycle frames count from the
      // start of the test.
      m_r.frame(++m_frame, dt);
      // Comes before the test of done, so a script error in the frame that calls host.done still
      // fails the test.
      if (finishedByFrame(res)) return;
      if (untilDone && h.test.done) return;
      if (paced) std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / m_r.opts.fps));
    }
  }

  // A script error, a failed host.done or host.exit during the frames ends the test.
  bool finishedByFrame(Result* res) {
    HostTable& h = m_r.host;
    if (!m_errors.empty()) {
      res->kind = Result::kError;
      res->message = firstLine(m_errors.front());
      res->detail = m_errors.front();
      return true;
    }
    if (h.test.done && h.test.doneFailed) {
      res->kind = Result::kFailure;
      res->message = firstLine(h.test.doneMessage);
      res->detail = h.test.doneMessage;
      return true;
    }
    if (h.exitRequested()) {
      // host.exit(0) ends the test as a pass, which is why the callers must also ask
      // exitRequested() and not only look at res.
      if (h.exitCode() != 0) {
        res->kind = Result::kFailure;
        res->message = "host.exit(" + std::to_string(h.exitCode()) + ") during the test";
      }
      return true;
    }
    return false;
  }

  // A failed lua_resume does not unwind the coroutine, so its call levels can still be read here
  // for the place and the traceback.
  void fromCoroutineError(lua_State* L, lua_State* co, Result* res) {
    const char* m = lua_tostring(co, -1);
    std::string msg = m ? m : std::string("(error object is a ") + luaL_typename(co, -1) + " value)";
    lua_Debug ar;
    std::string where;
    for (int lv = 0; lua_getstack(co, lv, &ar); ++lv) {
      lua_getinfo(co, "Sl", &ar);
      // C functions have no current line. For a failed assert, level 0 is assert itself and level
      // 1, the Lua line that called it, gives the place.
      if (ar.currentline > 0) {
        where = std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
        break;
      }
    }
    // assert() and error() are failures; anything else the code ran into is an error.
    res->kind = Result::kError;
    // Level 0 is the function that raised the error. Its name is the one used at the call, so
    // assert called through a variable of another name counts as an error.
    if (lua_getstack(co, 0, &ar) && lua_getinfo(co, "Sn", &ar) && *ar.what == 'C' && ar.name &&
        (std::strcmp(ar.name, "assert") == 0 || std::strcmp(ar.name, "error") == 0))
      res->kind = Result::kFailure;
    res->message = firstLine(hasPlace(msg) ? msg : where + msg);
    // The traceback of the coroutine, from the engine's debug.traceback.
    int top = lua_gettop(L);
    lua_getglobal(L, "debug");
    lua_getfield(L, -1, "traceback");
    // lua_pushthread puts a thread on its own stack only, so co is pushed there and then moved to
    // L as the first argument of debug.traceback(co, msg).
    lua_pushthread(co);
    lua_xmove(co, L, 1);
    lua_pushstring(L, (hasPlace(msg) ? msg : where + msg).c_str());
    if (lua_pcall(L, 2, 1, 0) == 0 && lua_isstring(L, -1)) res->detail = lua_tostring(L, -1);
    lua_settop(L, top);
  }

  // One test; booted: the game is booted with the file loaded already (the first test of a
  // file runs in the boot that found the names).
  Result runOne(const std::string& file, const std::string& name, bool booted, Clock::time_point start) {
    Result res;
    res.file = file;
    res.name = name;
    // Each test starts again at frame 1, so --lifecycle events apply to every test alike.
    m_frame = 0;
    if (booted || bootWith(file, name, &res)) {
      lua_State* L = m_r.state();
      HostTable& h = m_r.host;
      lua_State* co = lua_newthread(L);
      // luaL_ref takes the coroutine off L's stack. Without the registry entry the collector could
      // free it while it waits between frames.
      int ref = luaL_ref(L, LUA_REGISTRYINDEX);  // keeps the coroutine alive
      // lua_resume expects the function on the coroutine's own stack.
      lua_getglobal(L, name.c_str());
      lua_xmove(L, co, 1);
      // Must be set before the first resume, since the test may call host functions at once.
      h.test = HostTable::Test();
      h.test.thread = co;
      // Counted from start, so the time for boot and loading is part of the limit.
      auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(m_r.opts.testTimeout));
      int status = lua_resume(co, 0);
      for (;;) {
        if (status == LUA_YIELD) {
          // A test that yields with waitFrames 3 sleeps here through 3 frames and is then resumed
          // where it stopped.
          frames(h.test.waitFrames, deadline, &res, false);
          // An error, a timeout or an exit leaves the coroutine where it is; it is not resumed.
          // host.exit(0) leaves res a pass, so it needs its own test.
          if (res.kind != Result::kPass || !m_errors.empty() || h.exitRequested()) break;
          status = lua_resume(co, 0);
          continue;
        }
        if (status != 0) {
          fromCoroutineError(L, co, &res);
          break;
        }
        if (!m_errors.empty()) {  // reported inside the test's own calls
          finishedByFrame(&res);
          break;
        }
        // The function has returned, but an async test is over only with host.done. A time limit
        // of its own starts now and replaces the one counted from the boot.
        if (h.test.async && !h.test.done) {
          if (h.test.asyncSeconds > 0)
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(h.test.asyncSeconds));
          frames(0, deadline, &res, true);
          if (res.kind == Result::kTimeout) {
            double s = h.test.asyncSeconds > 0 ? h.test.asyncSeconds : m_r.opts.testTimeout;
            char buf[96];
            std::snprintf(buf, sizeof buf, "timed out after %g s waiting for host.done()", s);
            res.message = buf;
          }
        } else {
          // Picks up a failed host.done or a non-zero host.exit that the test called itself, with
          // no frame in between.
          finishedByFrame(&res);
        }
        break;
      }
      // Only a timeout in the middle of a wait still lacks its text; the async branch has written
      // its own.
      if (res.kind == Result::kTimeout && res.message.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "timed out after %g s", m_r.opts.testTimeout);
        res.message = buf;
      }
      // Forgets the thread before its registry entry goes, so that h.test does not keep a pointer
      // to a collected coroutine.
      h.test = HostTable::Test();
      luaL_unref(L, LUA_REGISTRYINDEX, ref);
    }
    size_t before = m_errors.size();
    // Also runs after a failed boot, so the next test starts clean of this game.
    m_r.teardown();
    // Errors raised by teardown turn a pass into an error. A test that failed already keeps its
    // first cause.
    if (res.kind == Result::kPass && m_errors.size() > before) {
      res.kind = Result::kError;
      res.message = "during teardown: " + firstLine(m_errors[before]);
      res.detail = m_errors[before];
    }
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return res;
  }

  int run() {
    std::vector<std::string> files;
    for (const std::string& p : m_r.opts.tests) {
      if (isDir(p)) {
        size_t n = files.size();
        findTests(p, &files);
        if (files.size() == n) std::fprintf(stderr, "game-host: no test_*.lua files under %s\n", p.c_str());
      } else if (isFile(p)) {
        files.push_back(p);
      } else {
        std::fprintf(stderr, "game-host: --test: %s is neither a file nor a directory\n", p.c_str());
        // The usage exit code, returned before a game is booted.
        return 2;
      }
    }
    // Paths under the working directory are shown (and named in chunks) relative to it:
    // Lua cuts long chunk names short.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) {
      std::string prefix = std::string(cwd) + "/";
      for (std::string& f : files)
        if (f.compare(0, prefix.size(), prefix) == 0) f.erase(0, prefix.size());
    }
    // Set before the first boot, so errors from main.lua are caught as well.
    m_r.g.setErrorListener(onError, this);
    auto start = Clock::now();
    std::vector<Result> results;
    for (const std::string& file : files) {
      Result loadRes;
      loadRes.file = file;
      std::vector<std::string> names;
      auto first = Clock::now();
      // This boot finds the names and then serves the first test, so a file with three tests takes
      // three boots, not four.
      if (bootWith(file, "(load)", &loadRes)) {
        names = testNames();
      } else {
        results.push_back(loadRes);
        report(results.back());
      }
      // runOne tears down the games it uses; with no test to run, this one has to be ended here.
      // loadRes tells an empty file from one that failed to load.
      if (names.empty()) {
        m_r.teardown();
        if (loadRes.kind == Result::kPass)
          std::fprintf(stderr, "game-host: no test_* functions in %s\n", file.c_str());
      }
      for (size_t i = 0; i < names.size(); ++i) {
        // The first test gets the time from before the shared boot, so its limit and duration
        // include a boot like those of the others.
        results.push_back(runOne(file, names[i], i == 0, i == 0 ? first : Clock::now()));
        report(results.back());
      }
    }
    // The listener points at this TestRun, a local of runTests, so it must be removed before run()
    // returns.
    m_r.g.setErrorListener(nullptr, nullptr);
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    int passed = 0;
    for (const Result& r : results)
      if (r.kind == Result::kPass) ++passed;
    int failed = static_cast<int>(results.size()) - passed;
    std::printf("%d passed, %d failed (%zu tests, %.2f s)\n", passed, failed, results.size(), total);
    std::fflush(stdout);
    int rc = failed > 0 ? 1 : 0;
    // A run without results fails, so a wrong path does not pass for success.
    if (results.empty()) {
      std::fprintf(stderr, "game-host: no tests found\n");
      rc = 1;
    }
    if (!m_r.opts.junit.empty() && !writeJunit(m_r.opts.junit, results, total)) {
      std::fprintf(stderr, "game-host: cannot write %s: %s\n", m_r.opts.junit.c_str(), std::strerror(errno));
      rc = 1;
    }
    return rc;
  }

  static void report(const Result& r) {
    if (r.kind == Result::kPass)
      std::printf("ok   %s %s\n", r.file.c_str(), r.name.c_str());
    else
      std::printf("FAIL %s %s: %s\n", r.file.c_str(), r.name.c_str(), r.message.c_str());
    // Flushed per test, so results show up while a long run is still going.
    std::fflush(stdout);
  }

 private:
  Runner& m_r;
  std::vector<std::string> m_errors;  // the engine's error reports since the last boot
  unsigned m_frame = 0;
};

}  // namespace

int runTests(Runner& r) {
  TestRun run(r);
  return run.run();
}

}  // namespace gamehost
