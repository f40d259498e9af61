// The binding helper: argument and self error texts, result pushes, handler ids, and the
// guard that keeps C++ exceptions out of the script host.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/LuaBinding.h"
#include "platform/script_engine.h"

namespace {

// A class bound the way every module binds its classes.
struct Box {
  // Box.size() returns this through pushInt, so the first test expects 3.
  int n = 3;
  // Stays 0 until setHandler stores an id. Box is a global that outlives the engine, while ids
  // belong to one engine, so a test has to set its own handler before calling it.
  int handler = 0;
};
Box g_box;
int g_destroyed = 0;
// Counts destructor runs, which shows whether leaving the guard unwound the C++ stack.
struct Sentinel {
  ~Sentinel() { ++g_destroyed; }
};

int Box_size(lua_State* L) {
  tolua_Error err;
  // Self is index 1, so getBox():size(1) leaves the extra 1 at index 2. That is why the message
  // names argument #2.
  if (!tolua_isusertype(L, 1, "Box", 0, &err) || !tolua_isnoobj(L, 2, &err))
    return binding::argError(L, "size", &err);
  Box* self = static_cast<Box*>(tolua_tousertype(L, 1, nullptr));
  // nil gets past the type check above, so the null pointer has to be stopped here, before self->n
  // is read.
  if (!self) return binding::selfError(L, "size");
  return binding::pushInt(L, self->n);
}

int Box_setHandler(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "Box", 0, &err) || !binding::isFunction(L, 2, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "setHandler", &err);
  Box* self = static_cast<Box*>(tolua_tousertype(L, 1, nullptr));
  if (!self) return binding::selfError(L, "setHandler");
  self->handler = binding::toHandler(L, 2);
  return 0;
}

int Box_fail(lua_State* L) {
  // The script calls this as Box.fail(nil, true): nil fills the self slot and the flag at index 2
  // picks a C++ exception or a script error.
  return binding::guard(L, "fail", [&]() -> int {
    Sentinel s;
    if (lua_toboolean(L, 2)) throw std::runtime_error("native failure");
    return binding::argError(L, "fail", nullptr);  // a script error raised inside the guard
  });
}

// The push order is the order in which the script receives a to g, and the returned 7 must match
// the number of pushes. 1LL << 40 would not survive a 32-bit push, the explicit length 3 keeps the
// zero byte inside the string, and the two null pointers are expected to arrive as nil.
int Box_values(lua_State* L) {
  binding::pushInt(L, 1LL << 40);
  binding::pushNumber(L, 0.25);
  binding::pushString(L, std::string("a\0b", 3));
  binding::pushString(L, static_cast<const char*>(nullptr));
  binding::pushBool(L, true);
  binding::pushObject(L, nullptr, "Box");
  binding::pushObject(L, &g_box, "Box");
  return 7;
}

int getBox(lua_State* L) {
  return binding::pushObject(L, &g_box, "Box");
}

class BindingTest : public ::testing::Test {
 protected:
  // The order matters: the type name is registered before the class that uses it, and each
  // beginmodule needs its endmodule. getBox is added after the Box module is closed, so scripts
  // see it as a global function and not as a member of Box.
  void SetUp() override {
    engine = platform::ScriptEngine::getInstance();
    L = engine->getLuaState();
    tolua_open(L);
    tolua_usertype(L, "Box");
    tolua_module(L, nullptr, 0);
    tolua_beginmodule(L, nullptr);
    tolua_cclass(L, "Box", "Box", "", nullptr);
    tolua_beginmodule(L, "Box");
    tolua_function(L, "size", Box_size);
    tolua_function(L, "setHandler", Box_setHandler);
    tolua_function(L, "fail", Box_fail);
    tolua_function(L, "values", Box_values);
    tolua_endmodule(L);
    tolua_function(L, "getBox", getBox);
    tolua_endmodule(L);
  }
  // Each test starts with a new engine and Lua state, but g_box and g_destroyed keep their values.
  void TearDown() override { platform::ScriptEngine::destroyInstance(); }
  // Runs code under pcall; returns the error message, or "" when it succeeded.
  std::string error(const std::string& code) {
    // The code is joined into one line, which is why expected positions read ":1:". An empty
    // string counts as true in Lua, so "ok and '' or ..." does yield '' on success. pcall absorbs
    // the error, so executeString still returns 0.
    std::string wrapped = "local ok, e = pcall(function() " + code + " end); err = ok and '' or tostring(e)";
    EXPECT_EQ(engine->executeString(wrapped.c_str()), 0);
    lua_getglobal(L, "err");
    // The text is copied before the pop, since Lua may free the string once it is off the stack.
    std::string s = lua_tostring(L, -1);
    lua_pop(L, 1);
    return s;
  }
  platform::ScriptEngine* engine = nullptr;
  lua_State* L = nullptr;
};

}  // namespace

TEST_F(BindingTest, OneArgumentTooManyGivesTheArgumentErrorOfTheFunction) {
  EXPECT_EQ(error("assert(getBox():size() == 3)"), "");
  std::string e = error("getBox():size(1)");
  EXPECT_NE(e.find("error in function 'size'."), std::string::npos) << e;
  EXPECT_NE(e.find("argument #2 is 'number'; '[no object]' expected."), std::string::npos) << e;
  e = error("getBox():setHandler(5)");
  EXPECT_NE(e.find("error in function 'setHandler'."), std::string::npos) << e;
  EXPECT_NE(e.find("'LUA_FUNCTION' expected"), std::string::npos) << e;
  // A string as self fails the type check itself, unlike nil, which ends in the 'self' error.
  e = error("Box.size('x')");
  EXPECT_NE(e.find("error in function 'size'."), std::string::npos) << e;
}

TEST_F(BindingTest, ANullSelfGivesTheInvalidSelfError) {
  // tolua_error puts the script position in front.
  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::string e = error("Box.size(nil)");
  EXPECT_TRUE(endsWith(e, ":1: invalid 'self' in function 'size'")) << e;
  e = error("Box.setHandler(nil, function() end)");
  EXPECT_TRUE(endsWith(e, ":1: invalid 'self' in function 'setHandler'")) << e;
}

TEST_F(BindingTest, ResultsAndHandlerIds) {
  // The doubled backslash lets Lua, not C++, read the \0 escape. rawequal needs the same box
  // pointer, pushed once by values and once by getBox, to come back as the same script object.
  ASSERT_EQ(engine->executeString("a, b, c, d, e, f, g = getBox():values()\n"
                                  "assert(a == 2^40 and b == 0.25 and c == 'a\\0b' and d == nil)\n"
                                  "assert(e == true and f == nil and tolua.type(g) == 'Box')\n"
                                  "assert(rawequal(g, getBox()))\n"
                                  "getBox():setHandler(function(x) got = x; return 11 end)"),
            0);
  ASSERT_GT(g_box.handler, 0);
  // The argument is pushed first, and the 1 in the next call tells how many pushed values the
  // handler takes.
  engine->pushString("hello");
  EXPECT_EQ(engine->executeFunctionByHandler(g_box.handler, 1), 11);
  lua_getglobal(L, "got");
  EXPECT_STREQ(lua_tostring(L, -1), "hello");
  lua_pop(L, 1);
  int first = g_box.handler;
  ASSERT_EQ(engine->executeString("getBox():setHandler(function() return 12 end)"), 0);
  EXPECT_NE(g_box.handler, first);
  EXPECT_EQ(engine->executeFunctionByHandler(first, 0), 11);  // a replaced id stays registered
}

TEST_F(BindingTest, GuardTurnsExceptionsIntoScriptErrorsAndLetsScriptErrorsThrough) {
  g_destroyed = 0;
  // The exception text carries no script position, so the whole message can be compared. The
  // script error below has one in front and is searched instead.
  EXPECT_EQ(error("Box.fail(nil, true)"), "error in function 'fail': native failure");
  std::string e = error("Box.fail(nil, false)");
  EXPECT_NE(e.find(":1: error in function 'fail'."), std::string::npos) << e;
  EXPECT_EQ(g_destroyed, 2);  // unwinding ran the destructors both times
  // The failed calls must leave nothing behind on the Lua stack.
  EXPECT_EQ(lua_gettop(L), 0);
}
