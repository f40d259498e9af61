// The script engine: one LuaJIT state with tolua++, a loader that reads through the file
// utilities, global calls, stack pushes and the function registry (int handler ids).
// Script errors are reported with a traceback on the engine log, never fatal.
#pragma once
#include <functional>
#include <string>

struct lua_State;
struct tolua_Error;

namespace platform {

class ScriptEngine {
 public:
  static ScriptEngine* getInstance();  // the default engine
  static void destroyInstance();
  static void setCurrent(ScriptEngine* e);
  static ScriptEngine* current();

  lua_State* getLuaState() const;
  int executeScriptFile(const char* filename);  // 0 on success
  int executeString(const char* code);          // 0 on success
  int executeGlobalFunction(const char* name);  // missing function: reported, returns 0

  // Stack pushes for a following executeFunctionByHandler.
  void pushString(const char* s);
  void pushString(const char* s, size_t len);
  void pushInt(int n);
  void pushNumber(double d);
  void pushBoolean(bool b);
  void pushNil();
  void pushObject(void* obj, const char* typeName);  // tolua++ user type; null pushes nil
  void clean();                                      // drops what was pushed

  // Calls the registered function with the last nargs pushed values; returns its first
  // result as an integer (0 when it returns none or fails).
  int executeFunctionByHandler(int handler, int nargs);

  // Function registry.
  static bool isFunction(lua_State* L, int lo, const char* type, int def, tolua_Error* err);
  static int registerFunction(lua_State* L, int lo);  // handler id > 0, 0 if not a function
  static void unregisterFunction(lua_State* L, int handler);

  // Message handler for lua_pcall: the message and a stack traceback in which native
  // functions are named where a global or a module field holds them.
  static int traceback(lua_State* L);

  // Reports a script error (with traceback when the message carries one) and counts it.
  void reportError(const char* msg);
  unsigned errorCount() const { return m_errors; }
  static unsigned totalErrorCount();  // over every state of the process
  // reportError of e, or the same line without an engine; not counted unless counted.
  static void reportErrorOf(ScriptEngine* e, const char* msg, bool counted);
  // Hears the text of every reported script error (the runner's test mode). Empty clears it.
  using ErrorListener = std::function<void(const char*)>;
  static void setErrorListener(ErrorListener listener);

  // Runs on every new script state once the standard libraries, tolua++ and the engine's
  // own types are in (the runner adds its tables here). Empty clears it.
  using StateHook = std::function<void(lua_State*)>;
  static void setStateHook(StateHook hook);

 private:
  ScriptEngine();
  ~ScriptEngine();
  int pcall(int nargs, int nresults);  // function and args on top; reports errors

  lua_State* m_L = nullptr;
  unsigned m_errors = 0;
  int m_pushed = 0;
};

}  // namespace platform
