// Script ownership of native objects: the script frees exactly what it owns, once, whoever
// calls the collector; objects held by another script object keep their owner alive.
#include <gtest/gtest.h>

#include <string>

#include "app/modules.h"
#include "net/NetMgr.h"
#include "platform/script_engine.h"
#include "platform/script_objects.h"

extern "C" {
#include <lua.h>
}

namespace {

class ScriptOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = platform::ScriptEngine::getInstance();
    platform::ScriptEngine::setCurrent(engine);
    tolua_libnet_open(engine->getLuaState());
  }
  void TearDown() override {
    teardownNetMgr();
    platform::ScriptEngine::destroyInstance();
    EXPECT_EQ(platform::script::ownedCount(), 0u);  // closing the state freed every object once
  }
  // Runs code; "" on success, else the error text.
  std::string run(const char* code) {
    lua_State* L = engine->getLuaState();
    if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
      std::string e = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
      lua_pop(L, 1);
      return e;
    }
    return "";
  }
  platform::ScriptEngine* engine = nullptr;
};

TEST_F(ScriptOwnership, ACollectorCalledByHandFreesOnceAndLeavesANullSelf) {
  size_t before = platform::script::ownedCount();
  ASSERT_EQ(run("p = PacketData(); p:setString('a text longer than sixteen bytes')"), "");
  EXPECT_EQ(platform::script::ownedCount(), before + 1);
  ASSERT_EQ(run("PacketData.__gc(p); PacketData['.collector'](p); PacketData.__gc(p)"), "");
  EXPECT_EQ(platform::script::ownedCount(), before);
  EXPECT_NE(run("return p:getString()").find("invalid 'self' in function 'getString'"), std::string::npos);
  // The same holds for the host's own class.
  ASSERT_EQ(run("q = Point:new(1, 2); Point.__gc(q); Point.__gc(q); collectgarbage()"), "");
  EXPECT_EQ(platform::script::ownedCount(), before);
}

TEST_F(ScriptOwnership, ObjectsTheScriptDoesNotOwnAreNeverFreedByIt) {
  // A container belongs to its packet and the manager to nobody: handing them to tolua++'s
  // collection by hand frees nothing (ASan would see the double free at teardown).
  ASSERT_EQ(run("p = PacketData(); m = p:setMap(); tolua.takeownership(m)\n"
                "tolua.takeownership(getNetMgr()); PacketMap.__gc(m); NetMgr.__gc(getNetMgr())\n"
                "collectgarbage(); collectgarbage()"),
            "");
  ASSERT_EQ(run("local k = PacketData(); k:setInt(1); local v = PacketData(); v:setInt(2); m:insert(k, v)\n"
                "assert(p:getMap():get(k):getInt() == 2)"),
            "");
}

TEST_F(ScriptOwnership, AHeldContainerKeepsItsPacketAlive) {
  ASSERT_EQ(run("local p = PacketData(); m = p:setList(); p = nil; collectgarbage(); collectgarbage()\n"
                "for i = 1, 3 do local e = PacketData(); e:setInt(i); m:insert(e) end\n"
                "assert(m:size() == 3 and m:getData(2):getInt() == 3)"),
            "");
  // Once the container goes too, both are freed (counted back at teardown).
  ASSERT_EQ(run("m = nil; collectgarbage(); collectgarbage()"), "");
}

TEST_F(ScriptOwnership, OwnedBytesFollowWhatTheScriptHolds) {
  size_t before = platform::script::ownedBytes();
  ASSERT_EQ(run("big = PacketData(); big:setString(string.rep('x', 100000)); copy = PacketData()\n"
                "local l = copy:setList(); l:insert(big); kept = copy:getList()"),
            "");
  // Sizes are taken when an object is handed over: the copy getList() returned holds the text.
  EXPECT_GE(platform::script::ownedBytes(), before + 100000);
  ASSERT_EQ(run("big = nil; copy = nil; kept = nil; collectgarbage(); collectgarbage()"), "");
  EXPECT_LT(platform::script::ownedBytes(), before + 1000);
}

}  // namespace
