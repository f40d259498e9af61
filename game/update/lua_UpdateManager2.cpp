// Script module UpdateManager2: the class UpdateManager with its state constants,
// checkUpdate, getProgress and getState, and the global accessor getUpdateManager.
#include "app/LuaBinding.h"
#include "app/modules.h"
#include "update/UpdateManager.h"

namespace {

const char kType[] = "UpdateManager";

int checkUpdate(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "checkUpdate");
  return binding::guard(L, "checkUpdate", [&]() { return binding::pushBool(L, self->checkUpdate()); });
}

int getProgress(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getProgress");
  return binding::pushInt(L, self->getProgress());
}

int getState(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getState");
  return binding::pushInt(L, self->getState());
}

int getUpdateManagerFn(lua_State* L) {
  tolua_Error err;
  if (!tolua_isstring(L, 1, 1, &err) || !tolua_isstring(L, 2, 1, &err) || !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "getUpdateManager", &err);
  // Absent or nil: null, and no instance is made from it.
  const char* root = tolua_tostring(L, 1, nullptr);
  const char* list = tolua_tostring(L, 2, nullptr);
  return binding::guard(L, "getUpdateManager",
                        [&]() { return binding::pushObject(L, getUpdateManager(root, list), kType); });
}

}  // namespace

int tolua_UpdateManager2_open(lua_State* L) {
  tolua_open(L);
  tolua_usertype(L, kType);
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_cclass(L, kType, kType, "", nullptr);
  tolua_beginmodule(L, kType);
  tolua_constant(L, "kUpdateConnect", UpdateManager::kUpdateConnect);
  tolua_constant(L, "kUpdateDowload", UpdateManager::kUpdateDowload);
  tolua_constant(L, "kUpdateServerlist", UpdateManager::kUpdateServerlist);
  tolua_constant(L, "kUpdateUncompress", UpdateManager::kUpdateUncompress);
  tolua_constant(L, "kUpdateOver", UpdateManager::kUpdateOver);
  tolua_function(L, "checkUpdate", checkUpdate);
  tolua_function(L, "getProgress", getProgress);
  tolua_function(L, "getState", getState);
  tolua_endmodule(L);
  tolua_function(L, "getUpdateManager", getUpdateManagerFn);
  tolua_endmodule(L);
  binding::guardClassEvents(L, kType);
  return 1;
}

extern "C" int luaopen_UpdateManager2(lua_State* L) {
  return tolua_UpdateManager2_open(L);
}
