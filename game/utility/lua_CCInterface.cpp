// Script module CCInterface: the class with callJavaFunction, setEventHandle and
// getEventHandle, and the global accessor getCCInterface.
#include <string>

#include "app/LuaBinding.h"
#include "app/modules.h"
#include "utility/CCInterface.h"

namespace {

const char kType[] = "CCInterface";

// Arguments 3 to 7: a string or a number in its text form; anything else (absent, nil,
// booleans, tables, ...) is the empty string. Bytes are kept whole, embedded zeros too.
std::string textArg(lua_State* L, int lo) {
  if (lua_type(L, lo) == LUA_TSTRING || lua_type(L, lo) == LUA_TNUMBER) {
    size_t len = 0;
    const char* s = lua_tolstring(L, lo, &len);
    return std::string(s, len);
  }
  return std::string();
}

int callJavaFunction(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kType, 0, &err) || !tolua_isstring(L, 2, 0, &err) || !tolua_isnoobj(L, 8, &err))
    return binding::argError(L, "callJavaFunction", &err);
  CCInterface* self = static_cast<CCInterface*>(tolua_tousertype(L, 1, nullptr));
  if (!self) return binding::selfError(L, "callJavaFunction");
  return binding::guard(L, "callJavaFunction", [&]() {
    // A nil method name never reaches Java.
    if (lua_isnil(L, 2)) return binding::pushBool(L, false);
    return binding::pushBool(L, self->callJavaFunction(textArg(L, 2), textArg(L, 3), textArg(L, 4),
                                                       textArg(L, 5), textArg(L, 6), textArg(L, 7)));
  });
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
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kType, 0, &err) || !tolua_isnoobj(L, 2, &err))
    return binding::argError(L, "getEventHandle", &err);
  CCInterface* self = static_cast<CCInterface*>(tolua_tousertype(L, 1, nullptr));
  if (!self) return binding::selfError(L, "getEventHandle");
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
  tolua_open(L);
  tolua_usertype(L, kType);
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_cclass(L, kType, kType, "", nullptr);
  tolua_beginmodule(L, kType);
  tolua_function(L, "callJavaFunction", callJavaFunction);
  tolua_function(L, "setEventHandle", setEventHandle);
  tolua_function(L, "getEventHandle", getEventHandle);
  tolua_endmodule(L);
  tolua_function(L, "getCCInterface", getCCInterfaceFn);
  tolua_endmodule(L);
  return 1;
}

extern "C" int luaopen_CCInterface(lua_State* L) {
  return tolua_CCInterface_open(L);
}

void teardownCCInterface() {
  CCInterface::instance();
  CCInterface::destroyInstance();
}
