// The packet soak: every frame one received 50-entry map reaches the script's handler,
// which copies it out (getMap) and reads one value, and never calls collectgarbage. Shared
// by the memory test and its benchmark.
#pragma once
#include <string>

#include "SmartData.h"
#include "app/modules.h"
#include "net/NetMgr.h"
#include "platform/script_engine.h"

extern "C" {
#include <lua.h>
}

namespace soak {

inline codec::SmartData message() {
  codec::SDMap m;
  for (int i = 0; i < 50; ++i)
    m.emplace(codec::MapKey(("field" + std::to_string(i)).c_str()), codec::SmartData(std::string(200, 'v')));
  return codec::SmartData(std::move(m));
}

const char kHandler[] = R"(
soaked = 0
local key = PacketData()
key:setString("field7")
getNetMgr():setLuaHandle(function(p)
  local m = p:getMap()
  soaked = soaked + #m:get(key):getString()
end)
)";

// A script engine with libnet open and the handler set; torn down with the object.
class Soak {
 public:
  Soak() : m_msg(message()) {
    m_engine = platform::ScriptEngine::getInstance();
    platform::ScriptEngine::setCurrent(m_engine);
    tolua_libnet_open(m_engine->getLuaState());
    m_ok = m_engine->executeString(kHandler) == 0;
  }
  ~Soak() {
    teardownNetMgr();
    platform::ScriptEngine::destroyInstance();
  }
  bool ok() const { return m_ok; }
  void frame() {
    NetMgr* net = getNetMgr();
    net->getDelegate().OnMsgIn(m_msg);
    net->update();
  }
  double soaked() {
    lua_State* L = m_engine->getLuaState();
    lua_getglobal(L, "soaked");
    double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
  }

 private:
  codec::SmartData m_msg;
  platform::ScriptEngine* m_engine = nullptr;
  bool m_ok = false;
};

}  // namespace soak
