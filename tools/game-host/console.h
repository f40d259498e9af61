// The console: Lua typed on standard input, run between frames in the game's script state.
#pragma once
#include <deque>
#include <string>

struct lua_State;

namespace gamehost {

class Console {
 public:
  // report: the engine's error report (text, counted); traceback: its message handler.
  Console(void (*report)(const char*, int), int (*traceback)(lua_State*));
  ~Console();
  void start();
  // What to wait on between frames; -1 while a line typed on the terminal waits to run.
  int fd() const { return m_tty && !m_editing ? -1 : 0; }
  // Standard input is readable: take what is there (a line editor on a terminal).
  void readInput();
  // Runs at most one complete chunk; a chunk that is not finished waits for its next line.
  void step(lua_State* L);
  // End of input reached and nothing left to run.
  bool finished() const { return m_eof && m_lines.empty() && m_pending.empty(); }

 private:
  void run(lua_State* L, const std::string& code);
  void prompt();
  static void onLine(char* line);

  void (*m_report)(const char*, int);
  int (*m_traceback)(lua_State*);
  bool m_tty = false;
  bool m_editing = false;  // the line editor is installed and owns the terminal
  bool m_eof = false;
  std::string m_partial;            // bytes of an unfinished line (pipes)
  std::deque<std::string> m_lines;  // complete lines not run yet
  std::string m_pending;            // lines of an unfinished chunk
};

}  // namespace gamehost
