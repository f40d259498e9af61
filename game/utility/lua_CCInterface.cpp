// Script module CCInterface: the class with callJavaFunction, setEventHandle and
// getEventHandle, and the global accessor getCCInterface.
#include "app/LuaBinding.h"
#include "app/modules.h"
#include "utility/CCInterface.h"

namespace {

const char kType[] = "CCInterface";

// The fast form of the checks of callJavaFunction: self exactly of the class (its
// metatable is the closure's upvalue), a string, number or nil name, at most seven
// arguments. Anything else goes through tolua++'s checks, which give the error texts.
bool plainCall(lua_State* L, int top) {
  if (top < 2 || top > 7 || lua_type(L, 1) != LUA_TUSERDATA) return false;
  int t = lua_type(L, 2);
  if (t != LUA_TSTRING && t != LUA_TNUMBER && t != LUA_TNIL) return false;
  if (!lua_getmetatable(L, 1)) return false;
  bool same = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
  lua_pop(L, 1);
  return same;
}

int callJavaFunction(lua_State* L) {
  const int top = lua_gettop(L);
  if (!plainCall(L, top)) {
    tolua_Error err;
    if (!tolua_isusertype(L, 1, kType, 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
        !tolua_isnoobj(L, 8, &err))
      return binding::argError(L, "callJavaFunction", &err);
  }
  CCInterface* self = static_cast<CCInterface*>(tolua_tousertype(L, 1, nullptr));
  if (!self) return binding::selfError(L, "callJavaFunction");
  // A nil method name never reaches Java.
  if (lua_isnil(L, 2)) return binding::pushBool(L, false);
  // Arguments 3 to 7: a string or a number in its text form; anything else (absent, nil,
  // booleans, tables, ...) is the empty string. The bytes stay on the stack during the
  // call, embedded zeros included.
  CCInterface::Text texts[5];
  for (int i = 0; i < 5; ++i) {
    size_t len = 0;
    const char* s = i + 3 <= top ? lua_tolstring(L, i + 3, &len) : nullptr;
    texts[i] = s ? CCInterface::Text{s, len} : CCInterface::Text{"", 0};
  }
  const char* method = lua_tostring(L, 2);
  return binding::guard(L, "callJavaFunction",
                        [&]() { return binding::pushBool(L, CCInterface::callJava(method, texts)); });
}

int setEventHandle(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kType, 0, &err) || !binding::isFunction(L, 2, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "setEventHandle", &err);
  CCInterface* self = static_cast<CCInterface*>(tolua_tousertype(L, 1, nullptr));
  if (!self) return binding::selfError(L, "setEventHandle");
  // The previous registration stays in the registry.
  self->setEventHandle(binding::toHandler(L, 2));
  return 0;
}

int getEventHandle(lua_State* L) {
  CCInterface* self = binding::selfOnly<CCInterface>(L, kType, "getEventHandle");
  return binding::pushInt(L, self->getEventHandle());
}

int getCCInterfaceFn(lua_State* L) {
  tolua_Error err;
  if (!tolua_isnoobj(L, 1, &err)) return binding::argError(L, "getCCInterface", &err);
  return binding::guard(L, "getCCInterface",
                        [&]() { return binding::pushObject(L, getCCInterface(), kType); });
}

}  // namespace

int tolua_CCInterface_open(lua_State* L) {
  setCCInterfaceScriptThread();
  binding::openGlobalModule(L, {kType});
  tolua_cclass(L, kType, kType, "", nullptr);
  tolua_beginmodule(L, kType);
  // callJavaFunction keeps the class's metatable for its fast self check.
  lua_pushstring(L, "callJavaFunction");
  lua_getfield(L, LUA_REGISTRYINDEX, kType);
  lua_pushcclosure(L, callJavaFunction, 1);
  lua_rawset(L, -3);
  tolua_function(L, "setEventHandle", setEventHandle);
  tolua_function(L, "getEventHandle", getEventHandle);
  tolua_endmodule(L);
  tolua_function(L, "getCCInterface", getCCInterfaceFn);
  return binding::closeGlobalModule(L, {kType});
}

extern "C" int luaopen_CCInterface(lua_State* L) {
  return tolua_CCInterface_open(L);
}

void teardownCCInterface() {
  CCInterface::instance();
  CCInterface::destroyInstance();
}
