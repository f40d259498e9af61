// Script module libnet: the packet classes, their type constants and the network manager.
#include <cmath>

#include "app/LuaBinding.h"
#include "platform/script_engine.h"

extern "C" {
#include <lauxlib.h>
}
#include "app/modules.h"
#include "net/NetMgr.h"
#include "net/PacketData.h"

namespace {

// Exposes packets, their containers and the network manager to Lua through tolua. A binding checks
// the argument types, fetches the native objects from the stack and then calls the C++ method.
// Packets and containers read out of others are pushed as new copies that the script's collector
// frees, with their native size reported. The containers made by an argument-less setList() or by
// setMap() stay inside their packet and are pushed as held by it, so filling them changes the
// packet. Opening the module registers the classes and constants, then installs the function that
// hands packets from the manager to the script handler.
const char kPacketMap[] = "PacketMap";
const char kNetMgr[] = "NetMgr";
const char kPacketData[] = "PacketData";
const char kPacketList[] = "PacketList";
// The engine's base object class, the base of PacketData.
const char kEngineBase[] = "Ref";
template <class T>
T* self(lua_State* L) {
  // A call such as p:setInt(1) puts p at stack index 1, so the real arguments start at index 2.
  return binding::object<T>(L, 1);
}
template <class T>
T* arg(lua_State* L, int lo) {
  return binding::object<T>(L, lo);
}
using binding::isObject;
using binding::isText;
using binding::selfOnly;

// A new copy the script owns: the collector frees it, and the collector is told its size.
int pushCollected(lua_State* L, PacketData* p) {
  // The size is measured at this moment, so the packet must be completely filled before it is
  // pushed.
  binding::pushOwned(L, p, kPacketData, packetNativeBytes(*p));
  return 1;
}
int pushCollected(lua_State* L, PacketList* l) {
  binding::pushOwned(L, l, kPacketList, packetNativeBytes(*l));
  return 1;
}
int pushCollected(lua_State* L, PacketMap* m) {
  binding::pushOwned(L, m, kPacketMap, packetNativeBytes(*m));
  return 1;
}

// A container owned by the packet at index 1: while the script holds the container, the
// packet (and with it the container) stays alive.
int pushHeld(lua_State* L, void* container, const char* type) {
  // The 1 is the stack index of the owning packet, so callers must still have it there when they
  // get here.
  binding::pushHeldBy(L, container, type, 1);
  return 1;
}

// ---- PacketList ----

int l_list_insert(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketList, 0, &err) || !isObject(L, 2, kPacketData, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "insert", &err);
  // Fetched only after the type checks above have passed, and tested for null before its first
  // use.
  PacketList* s = self<PacketList>(L);
  PacketData* item = arg<PacketData>(L, 2);
  if (!s) return binding::selfError(L, "insert");
  return binding::guard(L, "insert", [&] {
    // The copy grows an object that may be the script's: the collector hears of it.
    if (s->insert(*item)) binding::accountNative(L, packetNativeBytes(*item));
    // The script gets no result, so it cannot tell from the call that an insert was refused for
    // nesting too deep; size() stays the same in that case.
    return 0;
  });
}

int l_list_getData(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketList, 0, &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "getData", &err);
  PacketList* s = self<PacketList>(L);
  // Rounds toward zero, so 1.9 reads element 1 and -0.5 reads element 0. The range test below runs
  // on the double, because casting NaN or a huge number to int first would be undefined.
  double index = std::trunc(tolua_tonumber(L, 2, 0));
  if (!s) return binding::selfError(L, "getData");
  return binding::guard(L, "getData", [&] {
    // Out of range (NaN included) gives an empty packet.
    PacketData* p = index >= 0 && index < s->size() ? new PacketData(s->getData(static_cast<int>(index)))
                                                    : new PacketData();
    return pushCollected(L, p);
  });
}

int l_list_size(lua_State* L) {
  // The result is used without a null test, so this short form relies on selfOnly to come back
  // just with a usable object.
  PacketList* s = selfOnly<PacketList>(L, kPacketList, "size");
  return binding::pushInt(L, s->size());
}

// ---- PacketMap ----

int l_map_insert(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketMap, 0, &err) || !isObject(L, 2, kPacketData, &err) ||
      !isObject(L, 3, kPacketData, &err) || !tolua_isnoobj(L, 4, &err))
    return binding::argError(L, "insert", &err);
  PacketMap* s = self<PacketMap>(L);
  PacketData* key = arg<PacketData>(L, 2);
  PacketData* value = arg<PacketData>(L, 3);
  if (!s) return binding::selfError(L, "insert");
  return binding::guard(L, "insert", [&] {
    // Nothing is reported when the key is already there or the nesting is too deep, as the map has
    // not grown then.
    if (s->insert(*key, *value))
      binding::accountNative(L, packetNativeBytes(*key) + packetNativeBytes(*value));
    return 0;
  });
}

int l_map_get(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketMap, 0, &err) || !isObject(L, 2, kPacketData, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "get", &err);
  PacketMap* s = self<PacketMap>(L);
  PacketData* key = arg<PacketData>(L, 2);
  if (!s) return binding::selfError(L, "get");
  // get() adds a missing key with an empty value, so a read from the script can raise size() by
  // one. The script receives a copy; changing it leaves the map's entry as it was.
  return binding::guard(L, "get", [&] { return pushCollected(L, new PacketData(s->get(*key))); });
}

int l_map_first(lua_State* L) {
  PacketMap* s = selfOnly<PacketMap>(L, kPacketMap, "first");
  // Puts the cursor on the lowest key. A script walk calls first(), reads getKey() and getData()
  // while the result is true, and moves on with nextLua().
  return binding::pushBool(L, s->first());
}

int l_map_nextLua(lua_State* L) {
  PacketMap* s = selfOnly<PacketMap>(L, kPacketMap, "next");
  return binding::pushBool(L, s->next());
}

int l_map_getKey(lua_State* L) {
  PacketMap* s = selfOnly<PacketMap>(L, kPacketMap, "getKey");
  // With the cursor unset or past the end this is an empty packet, not nil, so a script must go by
  // the result of first() or nextLua() to end its walk.
  return binding::guard(L, "getKey", [&] { return pushCollected(L, new PacketData(s->getKey())); });
}

int l_map_getData(lua_State* L) {
  PacketMap* s = selfOnly<PacketMap>(L, kPacketMap, "getData");
  return binding::guard(L, "getData", [&] { return pushCollected(L, new PacketData(s->getData())); });
}

// ---- PacketData ----

// new, new_local and calling the class table all make a collected empty packet.
int l_packet_new(lua_State* L) {
  binding::classOnly(L, kPacketData, "new");
  // The new packet is PD_TYPE_NONE until a setter gives it a type.
  return binding::guard(L, "new", [&] { return pushCollected(L, new PacketData()); });
}

int l_packet_setInt(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketData, 0, &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "setInt", &err);
  PacketData* s = self<PacketData>(L);
  double v = tolua_tonumber(L, 2, 0);
  if (!s) return binding::selfError(L, "setInt");
  // Lua numbers arrive as doubles, and a plain cast to int is undefined for NaN or values outside
  // the int range, so the number goes through packetIntFromNumber.
  s->setInt(packetIntFromNumber(v));
  return 0;
}

int l_packet_setFloat(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketData, 0, &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "setFloat", &err);
  PacketData* s = self<PacketData>(L);
  double v = tolua_tonumber(L, 2, 0);
  if (!s) return binding::selfError(L, "setFloat");
  s->setFloat(packetFloatFromNumber(v));
  return 0;
}

int l_packet_setString(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketData, 0, &err) || !isText(L, 2, &err) || !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "setString", &err);
  PacketData* s = self<PacketData>(L);
  // Points into the Lua string at index 2, which stays on the stack during the call; setString()
  // copies the bytes, so the packet does not depend on it afterwards.
  const char* text = tolua_tostring(L, 2, nullptr);
  if (!s) return binding::selfError(L, "setString");
  return binding::guard(L, "setString", [&] {
    s->setString(text);  // a zero byte ends the text
    return 0;
  });
}

// setList(list): the second form, tried when the call is not setList().
int l_packet_setList01(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kPacketData, 0, &err) || !isObject(L, 2, kPacketList, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "setList", &err);
  PacketData* s = self<PacketData>(L);
  PacketList* list = arg<PacketList>(L, 2);
  if (!s) return binding::selfError(L, "setList");
  return binding::guard(L, "setList", [&] {
    // The returned pointer serves just to measure the new copy; the script gets no result. Later
    // changes to the list it passed in do not reach the packet.
    binding::accountNative(L, packetNativeBytes(*s->setList(*list)));
    return 0;
  });
}

int l_packet_setList00(lua_State* L) {
  tolua_Error err;
  // Anything but a lone packet falls through to the second form, which also reports the errors.
  // p:setList() continues here; p:setList(5) goes on and fails there on argument 2.
  if (!tolua_isusertype(L, 1, kPacketData, 0, &err) || !tolua_isnoobj(L, 2, &err))
    return l_packet_setList01(L);
  PacketData* s = self<PacketData>(L);
  if (!s) return binding::selfError(L, "setList");
  // The script gets the packet's own list, so inserts show up in the packet directly. After a
  // later setter the list can still be used but is no longer part of the packet.
  return binding::guard(L, "setList", [&] { return pushHeld(L, s->setList(), kPacketList); });
}

int l_packet_setMap(lua_State* L) {
  PacketData* s = selfOnly<PacketData>(L, kPacketData, "setMap");
  // Works like setList() without arguments: the map is live and can be filled after it is
  // returned.
  return binding::guard(L, "setMap", [&] { return pushHeld(L, s->setMap(), kPacketMap); });
}

int l_packet_getInt(lua_State* L) {
  PacketData* s = selfOnly<PacketData>(L, kPacketData, "getInt");
  // A packet of another type gives 0, the same as a stored 0; getType() tells them apart.
  return binding::pushInt(L, s->getInt());
}

int l_packet_getFloat(lua_State* L) {
  PacketData* s = selfOnly<PacketData>(L, kPacketData, "getFloat");
  // The stored value is a float widened to Lua's double, so 0.1 comes back as about 0.100000001.
  return binding::pushNumber(L, s->getFloat());
}

int l_packet_getString(lua_State* L) {
  PacketData* s = selfOnly<PacketData>(L, kPacketData, "getString");
  // Just a pointer is passed on, so a text with a zero byte inside reaches the script cut off
  // there.
  return binding::pushString(L, s->getString());
}

int l_packet_getList(lua_State* L) {
  PacketData* s = selfOnly<PacketData>(L, kPacketData, "getList");
  // A deep copy, unlike the live list from setList(): inserting into it leaves the packet
  // unchanged. A packet of another type gives an empty list.
  return binding::guard(L, "getList", [&] { return pushCollected(L, new PacketList(s->getList())); });
}

int l_packet_getMap(lua_State* L) {
  PacketData* s = selfOnly<PacketData>(L, kPacketData, "getMap");
  return binding::guard(L, "getMap", [&] { return pushCollected(L, new PacketMap(s->getMap())); });
}

int l_packet_getType(lua_State* L) {
  PacketData* s = selfOnly<PacketData>(L, kPacketData, "getType");
  // The number matches the PD_TYPE_ constants registered when the module opens.
  return binding::pushInt(L, s->getType());
}

// ---- NetMgr ----

int l_net_init(lua_State* L) {
  NetMgr* s = selfOnly<NetMgr>(L, kNetMgr, "init");
  s->init();
  return 0;
}

int l_net_release(lua_State* L) {
  NetMgr* s = selfOnly<NetMgr>(L, kNetMgr, "release");
  s->release();
  return 0;
}

int l_net_update(lua_State* L) {
  NetMgr* s = selfOnly<NetMgr>(L, kNetMgr, "update");
  return binding::guard(L, "update", [&] {
    s->update();
    return 0;
  });
}

int l_net_connect(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kNetMgr, 0, &err) || !isText(L, 2, &err) || !tolua_isnumber(L, 3, 0, &err) ||
      !tolua_isnoobj(L, 4, &err))
    return binding::argError(L, "connect", &err);
  NetMgr* s = self<NetMgr>(L);
  // Belongs to Lua and is good while the string stays at index 2, that is, for the length of this
  // call.
  const char* host = tolua_tostring(L, 2, nullptr);
  int port = packetIntFromNumber(tolua_tonumber(L, 3, 0));
  if (!s) return binding::selfError(L, "connect");
  return binding::guard(L, "connect", [&] {
    s->connect(host, port);
    return 0;
  });
}

int l_net_close_connect(lua_State* L) {
  NetMgr* s = selfOnly<NetMgr>(L, kNetMgr, "close_connect");
  s->close_connect();
  return 0;
}

int l_net_sendMsg(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kNetMgr, 0, &err) || !isObject(L, 2, kPacketData, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "sendMsg", &err);
  NetMgr* s = self<NetMgr>(L);
  PacketData* packet = arg<PacketData>(L, 2);
  if (!s) return binding::selfError(L, "sendMsg");
  return binding::guard(L, "sendMsg", [&] {
    // The manager gets a plain pointer and no ownership: the packet still belongs to the script
    // side, whose collector may free it after the call.
    s->sendMsg(packet);
    return 0;
  });
}

int l_net_setLuaHandle(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kNetMgr, 0, &err) || !binding::isFunction(L, 2, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "setLuaHandle", &err);
  NetMgr* s = self<NetMgr>(L);
  if (!s) return binding::selfError(L, "setLuaHandle");
  // The function is turned into a handler after the checks above, so a rejected call creates none.
  s->setLuaHandle(binding::toHandler(L, 2));
  return 0;
}

int l_getNetMgr(lua_State* L) {
  tolua_Error err;
  // A plain function rather than a method, so there is no object at index 1 and even one argument
  // is an error.
  if (!tolua_isnoobj(L, 1, &err)) return binding::argError(L, "getNetMgr", &err);
  return binding::guard(L, "getNetMgr", [&] { return binding::pushObject(L, getNetMgr(), kNetMgr); });
}

// Collectors: the script's copies are plain heap objects, freed once, and only when the
// script owns them (a script can reach a collector itself: `PacketData.__gc(p)`).
int gc_PacketList(lua_State* L) {
  return binding::collect<PacketList>(L, kPacketList);
}
int gc_PacketMap(lua_State* L) {
  return binding::collect<PacketMap>(L, kPacketMap);
}
int gc_PacketData(lua_State* L) {
  return binding::collect<PacketData>(L, kPacketData);
}

// The manager's delivery: the handler gets a collected packet of its own, so keeping it
// after the call is safe.
void deliverToScript(int handler, PacketData&& packet) {
  platform::ScriptEngine* engine = platform::ScriptEngine::current();
  if (engine == nullptr) return;  // discarded
  // Moves the payload instead of copying it, so a large message costs one small allocation here.
  PacketData* copy = new PacketData(std::move(packet));
  lua_State* L = engine->getLuaState();
  engine->pushObject(copy, kPacketData);
  // pushObject() has left the packet on top of the stack, hence index -1. It must be adopted
  // before the handler runs, so that the collector owns it by the time the script sees it.
  binding::adopt(L, -1, copy, packetNativeBytes(*copy));
  // The 1 is the argument count: the packet just pushed.
  engine->executeFunctionByHandler(handler, 1);
}

}  // namespace

int tolua_libnet_open(lua_State* L) {
  tolua_open(L);
  // On a device the engine has registered its base object class already; the host
  // engine does not, and without it the class table of PacketData could not be called.
  luaL_getmetatable(L, kEngineBase);
  // luaL_getmetatable pushes a value even when the class is unknown (nil then), so the pop below
  // is needed either way to keep the stack level.
  bool haveBase = lua_istable(L, -1);
  lua_pop(L, 1);
  if (!haveBase) tolua_usertype(L, kEngineBase);
  // The registrations that follow go into the module opened here and must stay ahead of
  // closeGlobalModule() at the end.
  binding::openGlobalModule(L, {kPacketMap, kNetMgr, kPacketData, kPacketList});
  // Taken from the enum itself, so script comparisons with getType() stay right if a number
  // changes.
  tolua_constant(L, "PD_TYPE_NONE", PD_TYPE_NONE);
  tolua_constant(L, "PD_TYPE_INT", PD_TYPE_INT);
  tolua_constant(L, "PD_TYPE_FLOAT", PD_TYPE_FLOAT);
  tolua_constant(L, "PD_TYPE_STRING", PD_TYPE_STRING);
  tolua_constant(L, "PD_TYPE_LIST", PD_TYPE_LIST);
  tolua_constant(L, "PD_TYPE_MAP", PD_TYPE_MAP);
  // Names for the integer event packets the handler receives.
  tolua_constant(L, "NET_EVENT_READY", NetMgr::EVENT_READY);
  tolua_constant(L, "NET_EVENT_CONNECT_FAILED", NetMgr::EVENT_CONNECT_FAILED);
  tolua_constant(L, "NET_EVENT_CLOSED", NetMgr::EVENT_CLOSED);
  tolua_constant(L, "NET_EVENT_SOCKET_ERROR", NetMgr::EVENT_SOCKET_ERROR);

  tolua_cclass(L, kPacketList, kPacketList, "", gc_PacketList);
  tolua_beginmodule(L, kPacketList);
  tolua_function(L, "insert", l_list_insert);
  tolua_function(L, "getData", l_list_getData);
  tolua_function(L, "size", l_list_size);
  tolua_endmodule(L);

  tolua_cclass(L, kPacketMap, kPacketMap, "", gc_PacketMap);
  tolua_beginmodule(L, kPacketMap);
  tolua_function(L, "insert", l_map_insert);
  tolua_function(L, "get", l_map_get);
  tolua_function(L, "first", l_map_first);
  tolua_function(L, "nextLua", l_map_nextLua);
  tolua_function(L, "getKey", l_map_getKey);
  tolua_function(L, "getData", l_map_getData);
  tolua_endmodule(L);

  tolua_cclass(L, kPacketData, kPacketData, kEngineBase, gc_PacketData);
  tolua_beginmodule(L, kPacketData);
  tolua_function(L, "new", l_packet_new);
  tolua_function(L, "new_local", l_packet_new);
  // tolua looks up this name when the class table itself is called, so PacketData() runs the same
  // code as PacketData:new().
  tolua_function(L, ".call", l_packet_new);
  tolua_function(L, "setInt", l_packet_setInt);
  tolua_function(L, "setFloat", l_packet_setFloat);
  tolua_function(L, "setString", l_packet_setString);
  // Registers the form without arguments, which passes other calls on to l_packet_setList01.
  tolua_function(L, "setList", l_packet_setList00);
  tolua_function(L, "setMap", l_packet_setMap);
  tolua_function(L, "getInt", l_packet_getInt);
  tolua_function(L, "getFloat", l_packet_getFloat);
  tolua_function(L, "getString", l_packet_getString);
  tolua_function(L, "getList", l_packet_getList);
  tolua_function(L, "getMap", l_packet_getMap);
  tolua_function(L, "getType", l_packet_getType);
  tolua_endmodule(L);

  // There is no collector: scripts share the one object from getNetMgr(), and Lua must not free
  // it.
  tolua_cclass(L, kNetMgr, kNetMgr, "", nullptr);
  tolua_beginmodule(L, kNetMgr);
  tolua_function(L, "init", l_net_init);
  tolua_function(L, "release", l_net_release);
  tolua_function(L, "update", l_net_update);
  tolua_function(L, "connect", l_net_connect);
  tolua_function(L, "close_connect", l_net_close_connect);
  tolua_function(L, "sendMsg", l_net_sendMsg);
  tolua_function(L, "setLuaHandle", l_net_setLuaHandle);
  tolua_endmodule(L);

  tolua_function(L, "getNetMgr", l_getNetMgr);
  // Installed once the PacketData class is registered, because deliverToScript pushes its packets
  // under that class name.
  setPacketDelivery(deliverToScript);
  return binding::closeGlobalModule(L, {kPacketList, kPacketMap, kPacketData, kNetMgr});
}

// Lua's require finds a C module by the name luaopen_ plus the module name, so the function needs
// C linkage to keep that name unmangled.
extern "C" int luaopen_libnet(lua_State* L) {
  return tolua_libnet_open(L);
}
