// Script engine: loader through the file utilities, global calls, the function registry,
// stack pushes and error reports.
#include <gtest/gtest.h>
#include <tolua++.h>

#include <map>
#include <string>

#include "platform/file_utils.h"
#include "platform/point.h"
#include "platform/script_engine.h"
#include "platform/syslog.h"

using namespace platform;

namespace {
// Drives a Lua script engine from C++, partly through its own calls and partly through the raw
// state in L. Scripts are source texts put in the files map; SetUp installs a pack reader that
// serves them by path, so the engine loads them as if they came from storage. Handler tests follow
// one path: register a function found on the Lua stack, push arguments, then call it by id with
// the argument count. Checks of lua_gettop show that a call, failed or not, takes its arguments
// off the stack. TearDown destroys both singletons, so each test starts with a new Lua state.
class ScriptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileUtils::getInstance()->setAssetsRoot("/nonexistent-assets");
    // The reader captures this fixture, so it must not be called after the test ends; TearDown
    // destroys the FileUtils instance that was given it.
    FileUtils::getInstance()->setPackReader(
        [this](const std::string& name, unsigned long* size) -> unsigned char* {
          auto it = files.find(name);
          // Null tells the caller that the name is unknown; size is left unwritten in that case.
          if (it == files.end()) return nullptr;
          // One byte more than the content is allocated for a closing zero, which the reported
          // size leaves out: "abc" takes 4 bytes and reports 3. The lambda keeps no pointer, so
          // the array from new[] is the receiver's to release.
          auto* out = new unsigned char[it->second.size() + 1];
          std::copy(it->second.begin(), it->second.end(), out);
          out[it->second.size()] = 0;
          *size = it->second.size();
          return out;
        });
    engine = ScriptEngine::getInstance();
    // Borrowed from the engine: once the engine is destroyed this pointer is stale and must be
    // fetched again.
    L = engine->getLuaState();
  }
  void TearDown() override {
    // The engine goes first, since its loader reads through the file utilities.
    ScriptEngine::destroyInstance();
    FileUtils::destroyInstance();
  }
  // Gives a global as text: "nil" when unset, "?" for a value Lua can't turn into a string, such
  // as a table. The text is copied before the pop, because Lua owns the characters and may free
  // them afterwards.
  std::string global(const char* name) {
    lua_getglobal(L, name);
    std::string s = lua_isnil(L, -1) ? "nil" : lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return s;
  }
  std::map<std::string, std::string> files;
  ScriptEngine* engine = nullptr;
  lua_State* L = nullptr;
};
}  // namespace

TEST_F(ScriptEngineTest, EntryScriptAndRequireReadThroughTheFileUtilities) {
  // The map holds "script/mod.lua", so require has to turn the dot into a slash and add the
  // extension. The second require gets the cached table, hence 'x' .. 'x' gives "xx" while loads
  // stays at 1.
  files["script/main.lua"] = "local m = require('script.mod'); result = m.v .. require('script.mod').v";
  files["script/mod.lua"] = "loads = (loads or 0) + 1; return { v = 'x' }";
  EXPECT_EQ(engine->executeScriptFile("script/main.lua"), 0);
  EXPECT_EQ(global("result"), "xx");
  EXPECT_EQ(global("loads"), "1");  // a module runs once
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptEngineTest, ErrorsAreReportedWithATracebackAndCounted) {
  LogCapture cap;
  files["script/bad.lua"] = "local function f() error('deep') end\nf()";
  files["script/syntax.lua"] = "this is not lua";
  unsigned before = engine->errorCount();
  EXPECT_NE(engine->executeScriptFile("script/bad.lua"), 0);
  EXPECT_NE(engine->executeScriptFile("script/syntax.lua"), 0);
  EXPECT_NE(engine->executeScriptFile("script/absent.lua"), 0);
  // The error value is a table with no message text, yet it must still produce one report and one
  // count.
  EXPECT_NE(engine->executeString("error({})"), 0);
  // Compared with the count taken before, so errors from engine start-up would not matter.
  EXPECT_EQ(engine->errorCount(), before + 4);
  std::vector<std::string> lines = cap.texts("engine");
  ASSERT_GE(lines.size(), 4u);
  int reports = 0;
  for (const std::string& l : lines) {
    // rfind with position 0 tries the start of the line alone, which makes this a prefix test.
    if (l.rfind("[LUA ERROR] ", 0) == 0) ++reports;
  }
  EXPECT_EQ(reports, 4);
  // Reports go at error priority, apart from the engine's debug lines.
  for (const LogLine& l : cap.lines()) {
    if (l.tag == "engine" && l.text.rfind("[LUA ERROR] ", 0) == 0) {
      EXPECT_EQ(l.prio, LOG_ERROR) << l.text;
    }
  }
  // A missing script is reported once, as such, with the places searched.
  int absent = 0;
  for (const std::string& l : lines)
    if (l.find("can not get file data of script/absent.lua") != std::string::npos) {
      ++absent;
      EXPECT_EQ(l.rfind("[LUA ERROR] script file script/absent.lua not found: ", 0), 0u) << l;
      EXPECT_NE(l.find("searched: "), std::string::npos) << l;
    }
  EXPECT_EQ(absent, 1);
  bool traced = false;
  for (const std::string& l : lines)
    if (l.find("script/bad.lua:1: deep") != std::string::npos &&
        l.find("stack traceback:") != std::string::npos)
      traced = true;
  EXPECT_TRUE(traced);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptEngineTest, GlobalFunctionsAndMissingOnes) {
  LogCapture cap;
  const unsigned errorsBefore = engine->errorCount();
  ASSERT_EQ(engine->executeString("calls = 0; function bump() calls = calls + 1; return 7 end"), 0);
  // The Lua function's return value comes back as the result.
  EXPECT_EQ(engine->executeGlobalFunction("bump"), 7);
  EXPECT_EQ(global("calls"), "1");
  EXPECT_EQ(engine->executeGlobalFunction("applicationWillEnterBackground"), 0);
  // Optional: a verbose line, no error.
  EXPECT_TRUE(cap.contains("no global function 'applicationWillEnterBackground' to call; skipped", "engine"));
  for (const LogLine& l : cap.lines()) {
    EXPECT_EQ(l.text.find("LUA ERROR"), std::string::npos) << l.text;
    // The priority is checked just for lines naming the function; the others need only be free of
    // error reports.
    if (l.text.find("applicationWillEnterBackground") != std::string::npos) {
      EXPECT_EQ(l.prio, LOG_VERBOSE);
    }
  }
  EXPECT_EQ(engine->errorCount(), errorsBefore);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptEngineTest, HandlersGetThePushedValuesInOrder) {
  ASSERT_EQ(
      engine->executeString("function cb(...) got = table.concat({...}, ','); return select('#', ...) end"),
      0);
  lua_getglobal(L, "cb");
  // Registration reads the function at the given index and leaves it on the stack, so the caller
  // pops it.
  int id = ScriptEngine::registerFunction(L, -1);
  lua_pop(L, 1);
  ASSERT_GT(id, 0);
  engine->pushString("a");
  // The explicit length keeps the embedded zero; as a plain C string this would end after "b".
  engine->pushString("b\0c", 3);
  engine->pushInt(-5);
  engine->pushNumber(2.5);
  // The second argument tells how many pushed values belong to the call; cb returns the number it
  // received, so 4 confirms that all arrived.
  EXPECT_EQ(engine->executeFunctionByHandler(id, 4), 4);
  lua_getglobal(L, "got");
  // lua_objlen gives the byte length, without which the copy would stop at the zero. The expected
  // text is 1+1+3+1+2+1+3 = 12 bytes.
  EXPECT_EQ(std::string(lua_tostring(L, -1), lua_objlen(L, -1)), std::string("a,b\0c,-5,2.5", 12));
  lua_pop(L, 1);
  EXPECT_EQ(lua_gettop(L), 0);
  // Each registration is a new id; an id that is gone is reported, not fatal.
  lua_getglobal(L, "cb");
  int id2 = ScriptEngine::registerFunction(L, -1);
  lua_pop(L, 1);
  EXPECT_NE(id, id2);
  ScriptEngine::unregisterFunction(L, id2);
  // The argument is pushed although the id is gone: the failed call must still remove it, as the
  // stack check shows.
  engine->pushInt(1);
  EXPECT_EQ(engine->executeFunctionByHandler(id2, 1), 0);
  EXPECT_EQ(lua_gettop(L), 0);
  lua_pushnumber(L, 1);
  EXPECT_EQ(ScriptEngine::registerFunction(L, -1), 0);  // not a function
  lua_pop(L, 1);
}

TEST_F(ScriptEngineTest, AFailingHandlerLeavesTheStackClean) {
  ASSERT_EQ(engine->executeString("function bad(x) error('handler ' .. x) end"), 0);
  lua_getglobal(L, "bad");
  int id = ScriptEngine::registerFunction(L, -1);
  lua_pop(L, 1);
  // This sits at index 1 and the argument at 2; clearing the whole stack on failure would lose it.
  lua_pushstring(L, "keep");  // something of the caller's below the arguments
  LogCapture cap;
  engine->pushString("one");
  EXPECT_EQ(engine->executeFunctionByHandler(id, 1), 0);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_STREQ(lua_tostring(L, 1), "keep");
  lua_pop(L, 1);
  bool seen = false;
  for (const std::string& l : cap.texts("engine")) seen = seen || l.find("handler one") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST_F(ScriptEngineTest, FunctionCheckFillsTheErrorRecord) {
  // Index 1 holds a number, index 2 a function, and index 3 lies above the top. The fourth
  // parameter of the check decides whether an absent value is accepted.
  lua_pushnumber(L, 3);
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  tolua_Error err{};
  EXPECT_FALSE(ScriptEngine::isFunction(L, 1, "LUA_FUNCTION", 0, &err));
  EXPECT_EQ(err.index, 1);
  EXPECT_STREQ(err.type, "LUA_FUNCTION");
  EXPECT_TRUE(ScriptEngine::isFunction(L, 2, "LUA_FUNCTION", 0, &err));
  EXPECT_FALSE(ScriptEngine::isFunction(L, 3, "LUA_FUNCTION", 0, &err));
  EXPECT_TRUE(ScriptEngine::isFunction(L, 3, "LUA_FUNCTION", 1, &err));  // optional and absent
  lua_settop(L, 0);
}

TEST_F(ScriptEngineTest, ObjectsArePushedWithTheirTypeAndPointIsRegistered) {
  Point p(1.5f, -2);
  ASSERT_EQ(engine->executeString("function take(o) tx = o.x; ty = o.y; o.x = 9 end"), 0);
  lua_getglobal(L, "take");
  int id = ScriptEngine::registerFunction(L, -1);
  lua_pop(L, 1);
  // The script's write to o.x shows up in p afterwards, so the object is handed over by pointer
  // and has to outlive the script's use of it.
  engine->pushObject(&p, kPointTypeName);
  engine->executeFunctionByHandler(id, 1);
  EXPECT_EQ(global("tx"), "1.5");
  EXPECT_EQ(global("ty"), "-2");
  EXPECT_EQ(p.x, 9);
  engine->pushObject(nullptr, kPointTypeName);  // nil
  engine->executeFunctionByHandler(id, 1);      // indexing nil: reported
  EXPECT_EQ(lua_gettop(L), 0);
  // The collection runs with q already unreachable, within the same protected call, so an error
  // raised while collecting would change the result.
  EXPECT_EQ(engine->executeString("local q = Point:new(3, 4); assert(q.x == 3 and q.y == 4); "
                                  "assert(tolua.type(q) == 'Point'); q = nil; collectgarbage()"),
            0);
  EXPECT_NE(engine->executeString("Point:new('a', 1)"), 0);
}

TEST_F(ScriptEngineTest, StateHookRunsOnANewState) {
  // SetUp has already created a state, and the hook runs when one is made, so the old engine must
  // go before the hook can be seen to work.
  ScriptEngine::destroyInstance();
  ScriptEngine::setStateHook([](lua_State* s) {
    lua_pushstring(s, "hooked");
    lua_setglobal(s, "hook_mark");
  });
  // Both members still point into the destroyed engine and are renewed here.
  engine = ScriptEngine::getInstance();
  L = engine->getLuaState();
  // The hook is static and would otherwise run again for the engines of later tests.
  ScriptEngine::setStateHook(nullptr);
  EXPECT_EQ(global("hook_mark"), "hooked");
}

TEST_F(ScriptEngineTest, CleanDropsWhatWasPushed) {
  lua_pushstring(L, "caller");
  engine->pushInt(1);
  engine->pushString("x");
  // Two values lie above "caller"; the engine removes those it pushed and leaves the one it did
  // not.
  engine->clean();
  EXPECT_EQ(lua_gettop(L), 1);
  lua_settop(L, 0);
}
