// The script engine: one LuaJIT state with tolua++, a loader that reads through the file
// utilities, global calls, stack pushes and the function registry (int handler ids).
// Script errors are reported with a traceback on the engine log, never fatal.
#pragma once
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
  int executeScriptFile(const char* filename);       // 0 on success
  int executeString(const char* code);                 // 0 on success
  int executeGlobalFunction(const char* name);         // missing function: reported, returns 0

  // Stack pushes for a following executeFunctionByHandler.
  void pushString(const char* s);
  void pushString(const char* s, size_t len);
  void pushInt(int n);
  void pushNumber(double d);
  void pushBoolean(bool b);
  void pushNil();
  void pushObject(void* obj, const char* typeName);  // tolua++ user type; null pushes nil
  void clean();                                       // drops what was pushed

  // Calls the registered function with the last nargs pushed values; returns its first
  // result as an integer (0 when it returns none or fails).
  int executeFunctionByHandler(int handler, int nargs);

  // Function registry.
  static bool isFunction(lua_State* L, int lo, const char* type, int def, tolua_Error* err);
  static int registerFunction(lua_State* L, int lo);  // handler id > 0, 0 if not a function
  static void unregisterFunction(lua_State* L, int handler);
};

}  // namespace platform
