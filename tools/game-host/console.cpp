// The console: reads Lua from standard input without blocking the frame loop (readline's
// callback interface on a terminal, plain reads from a pipe) and runs one chunk per frame.
// An expression prints its values, as an interactive Lua does.
#include "console.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gamehost {
namespace {
Console* g_console = nullptr;
std::deque<std::string>* g_ttyLines = nullptr;
bool g_ttyEof = false;

const char kPrompt[] = "> ";
const char kMorePrompt[] = ">> ";

// A syntax error only because the chunk stops early (a block or string left open).
bool incomplete(lua_State* L, int status) {
  if (status != LUA_ERRSYNTAX) return false;
  size_t len = 0;
  const char* msg = lua_tolstring(L, -1, &len);
  const char kEof[] = "'<eof>'";
  size_t n = sizeof kEof - 1;
  return msg && len >= n && std::strcmp(msg + len - n, kEof) == 0;
}
}  // namespace

Console::Console(void (*report)(const char*, int), int (*traceback)(lua_State*))
    : m_report(report), m_traceback(traceback) {}

Console::~Console() {
  if (m_tty && m_editing) rl_callback_handler_remove();
  delete g_ttyLines;
  g_ttyLines = nullptr;
  g_console = nullptr;
}

void Console::start() {
  g_console = this;
  m_tty = ::isatty(0) && ::isatty(1);
  if (m_tty) {
    g_ttyLines = new std::deque<std::string>();
    prompt();
  }
}

// The editor owns the terminal only while it waits for a line: the game's output and the
// chunk's own come while it is away, and the prompt follows them.
void Console::prompt() {
  if (m_editing || m_eof) return;
  rl_callback_handler_install(m_pending.empty() ? kPrompt : kMorePrompt, onLine);
  m_editing = true;
}

void Console::onLine(char* line) {
  rl_callback_handler_remove();
  g_console->m_editing = false;
  if (!line) {
    g_ttyEof = true;
    std::fputc('\n', stdout);
    return;
  }
  if (*line) add_history(line);
  g_ttyLines->push_back(line);
  std::free(line);
}

void Console::readInput() {
  if (m_eof) return;
  if (m_tty) {
    if (!m_editing) return;
    rl_callback_read_char();
    while (!g_ttyLines->empty()) {
      m_lines.push_back(g_ttyLines->front());
      g_ttyLines->pop_front();
    }
    if (g_ttyEof) m_eof = true;
    return;
  }
  char buf[4096];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) {
    if (n == 0) {
      m_eof = true;
      if (!m_partial.empty()) m_lines.push_back(m_partial);
      m_partial.clear();
    }
    return;
  }
  m_partial.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = m_partial.find('\n')) != std::string::npos) {
    m_lines.push_back(m_partial.substr(0, nl));
    m_partial.erase(0, nl + 1);
  }
}

void Console::step(lua_State* L) {
  if (!L) return;
  if (m_eof && m_lines.empty() && !m_pending.empty()) {
    // The input ended inside a chunk: say what is missing.
    int top = lua_gettop(L);
    if (luaL_loadbuffer(L, m_pending.data(), m_pending.size(), "=console") != 0)
      m_report(lua_tostring(L, -1), 0);
    lua_settop(L, top);
    m_pending.clear();
    return;
  }
  while (!m_lines.empty()) {
    std::string line = m_lines.front();
    m_lines.pop_front();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (m_pending.empty() && line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string code = m_pending.empty() ? line : m_pending + "\n" + line;
    // "=expr" prints expr, as in Lua 5.1's interpreter.
    if (m_pending.empty() && !code.empty() && code[0] == '=') code = "return " + code.substr(1);
    int top = lua_gettop(L);
    std::string asExpr = "return " + code;
    bool expr = luaL_loadbuffer(L, asExpr.data(), asExpr.size(), "=console") == 0;
    lua_settop(L, top);
    int status = expr ? 0 : luaL_loadbuffer(L, code.data(), code.size(), "=console");
    if (!expr && incomplete(L, status) && !(m_eof && m_lines.empty())) {
      lua_settop(L, top);
      m_pending = code;
      continue;
    }
    m_pending.clear();
    if (status != 0) {
      m_report(lua_tostring(L, -1), 0);
      lua_settop(L, top);
      if (m_tty) prompt();
      return;
    }
    lua_settop(L, top);
    // Not a tail call, so that an error keeps the console's line in its place and traceback.
    run(L, expr ? "return select(1, " + code + "\n)" : code);
    if (m_tty && m_lines.empty()) prompt();
    return;  // one chunk per frame
  }
  if (m_tty) prompt();
}

void Console::run(lua_State* L, const std::string& code) {
  int top = lua_gettop(L);
  lua_pushcfunction(L, m_traceback);
  luaL_loadbuffer(L, code.data(), code.size(), "=console");
  if (lua_pcall(L, 0, LUA_MULTRET, top + 1) != 0) {
    // Shown like any script error, but a typo is not a game error: not counted.
    m_report(lua_tostring(L, -1), 0);
    lua_settop(L, top);
    return;
  }
  int results = lua_gettop(L) - (top + 1);
  if (results > 0) {
    lua_getglobal(L, "print");
    lua_insert(L, top + 2);
    if (lua_pcall(L, results, 0, top + 1) != 0) m_report(lua_tostring(L, -1), 0);
  }
  lua_settop(L, top);
  std::fflush(stdout);
}

}  // namespace gamehost
