// Script module md5: MD5:get(text).
#include "app/LuaBinding.h"
#include "app/modules.h"
#include "utility/MD5.h"

namespace {

// Exposes MD5 digests to scripts as a class-level get call: arguments are checked first, then the
// text is hashed and its hexadecimal form is pushed as a Lua string.
const char kType[] = "MD5";

int l_get(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertable(L, 1, kType, 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "get", &err);
  const char* text = tolua_tostring(L, 2, nullptr);  // a number arrives in its text form
  // Only the pointer is passed on, so bytes after an embedded zero do not enter the digest.
  return binding::guard(L, "get", [&] { return binding::pushString(L, MD5::get(text)); });
}

}  // namespace

int tolua_md5_open(lua_State* L) {
  binding::openGlobalModule(L, {kType});
  tolua_cclass(L, kType, kType, "", nullptr);
  tolua_beginmodule(L, kType);
  tolua_function(L, "get", l_get);
  tolua_endmodule(L);
  return binding::closeGlobalModule(L, {kType});
}

extern "C" int luaopen_md5(lua_State* L) {
  return tolua_md5_open(L);
}
