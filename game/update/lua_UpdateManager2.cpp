// Script module UpdateManager2: the class UpdateManager with its state and reason
// constants, its functions, and the global accessor getUpdateManager.
#include "app/LuaBinding.h"
#include "app/modules.h"
#include "update/UpdateManager.h"

namespace {

// Exposes the update manager to Lua scripts through tolua. Each method wrapper takes the instance
// from stack index 1, calls the C++ method of the same name and pushes the result; the two reason
// getters push a number and a text. This name ties the parts together: the argument checks, the
// class registration and the object pushed by getUpdateManager all use it, so they must agree. The
// open function must run before a script can use any of this.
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

// Returning 2 hands both values to the script, number first, as in "local reason, text =
// manager:getReason()". An up-to-date check gives 2 and its text.
int pushOutcome(lua_State* L, const UpdateOutcome& o) {
  binding::pushInt(L, o.reason);
  binding::pushString(L, o.text);
  return 2;
}

int getReason(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getReason");
  return pushOutcome(L, self->getReason());
}

int getServerListReason(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getServerListReason");
  return pushOutcome(L, self->getServerListReason());
}

int getBytesDone(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getBytesDone");
  // Pushed as a double, which holds whole numbers exactly up to 2^53, far beyond the 2^31 - 1 of a
  // 32-bit int.
  return binding::pushNumber(L, static_cast<double>(self->getBytesDone()));
}

int getBytesExpected(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getBytesExpected");
  return binding::pushNumber(L, static_cast<double>(self->getBytesExpected()));
}

int getTargetVersion(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getTargetVersion");
  return binding::guard(L, "getTargetVersion",
                        [&]() { return binding::pushString(L, self->getTargetVersion()); });
}

int getVersion(lua_State* L) {
  UpdateManager* self = binding::selfOnly<UpdateManager>(L, kType, "getVersion");
  return binding::guard(L, "getVersion", [&]() { return binding::pushString(L, self->getVersion()); });
}

// self, a limit's name (and for setLimit a number): the checks both share.
UpdateManager* limitArgs(lua_State* L, const char* func, bool withValue) {
  tolua_Error err;
  // The checks stop at the first failure, so err describes that argument. The last one refuses
  // surplus arguments: index 4 must be empty for setLimit, index 3 for getLimit.
  if (!tolua_isusertype(L, 1, kType, 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      (withValue && !tolua_isnumber(L, 3, 0, &err)) || !tolua_isnoobj(L, withValue ? 4 : 3, &err)) {
    binding::argError(L, func, &err);
    return nullptr;
  }
  UpdateManager* self = static_cast<UpdateManager*>(tolua_tousertype(L, 1, nullptr));
  // A value can have the right type and still hold a null pointer, so this is tested apart from
  // the type.
  if (!self) binding::selfError(L, func);
  return self;
}

int setLimit(lua_State* L) {
  // The shared check comes first; only after it may indexes 2 and 3 be read as name and number.
  UpdateManager* self = limitArgs(L, "setLimit", true);
  std::string name = tolua_tostring(L, 2, "");
  double value = tolua_tonumber(L, 3, 0);
  return binding::guard(L, "setLimit", [&]() { return binding::pushBool(L, self->setLimit(name, value)); });
}

int getLimit(lua_State* L) {
  UpdateManager* self = limitArgs(L, "getLimit", false);
  std::string name = tolua_tostring(L, 2, "");
  double value = 0;
  bool known = false;
  // The lambda pushes nothing and returns 0; its results leave through known and value, and the
  // push follows below.
  binding::guard(L, "getLimit", [&]() {
    known = self->getLimit(name, &value);
    return 0;
  });
  // An unknown name gives nil, so a script can tell it from a limit whose value is 0.
  if (!known) {
    lua_pushnil(L);
    return 1;
  }
  return binding::pushNumber(L, value);
}

// Both arguments are optional strings, which the 1 in the checks allows; a third argument is
// refused. The Fn suffix keeps this wrapper apart from the C++ getUpdateManager it calls.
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

// The order of calls decides where a name lands: what is registered between tolua_beginmodule and
// tolua_endmodule becomes a member of the class, what comes after it is global.
int tolua_UpdateManager2_open(lua_State* L) {
  binding::openGlobalModule(L, {kType});
  // The empty base name means no parent class. The null collector gives tolua no function with
  // which to destroy an instance.
  tolua_cclass(L, kType, kType, "", nullptr);
  tolua_beginmodule(L, kType);
  // The quoted names are what scripts look up, so they must stay as spelled here; a script using a
  // changed name would read nil.
  tolua_constant(L, "kUpdateConnect", UpdateManager::kUpdateConnect);
  tolua_constant(L, "kUpdateDowload", UpdateManager::kUpdateDowload);
  tolua_constant(L, "kUpdateServerlist", UpdateManager::kUpdateServerlist);
  tolua_constant(L, "kUpdateUncompress", UpdateManager::kUpdateUncompress);
  tolua_constant(L, "kUpdateOver", UpdateManager::kUpdateOver);
  // One row for each value of UpdateReason. A value added to the enum needs a row here too, or
  // scripts see nil under its name.
  static const struct {
    const char* name;
    int value;
  } reasons[] = {
      {"kReasonNone", kReasonNone},
      {"kReasonCreateFile", kReasonCreateFile},
      {"kReasonNetwork", kReasonNetwork},
      {"kReasonUpToDate", kReasonUpToDate},
      {"kReasonUnpack", kReasonUnpack},
      {"kReasonCreateHandle", kReasonCreateHandle},
      {"kReasonBadUrl", kReasonBadUrl},
      {"kReasonSignature", kReasonSignature},
      {"kReasonUnreachable", kReasonUnreachable},
      {"kReasonHttpStatus", kReasonHttpStatus},
      {"kReasonBadVersion", kReasonBadVersion},
      {"kReasonNoKey", kReasonNoKey},
      {"kReasonSignatureMissing", kReasonSignatureMissing},
      {"kReasonSignatureMalformed", kReasonSignatureMalformed},
      {"kReasonNoSpace", kReasonNoSpace},
      {"kReasonServerList", kReasonServerList},
      {"kReasonSettings", kReasonSettings},
      {"kReasonNoVersion", kReasonNoVersion},
  };
  for (const auto& r : reasons) tolua_constant(L, r.name, r.value);
  // Registered inside the class, these are called with a colon, as in manager:checkUpdate(), which
  // puts the instance at index 1.
  tolua_function(L, "checkUpdate", checkUpdate);
  tolua_function(L, "getProgress", getProgress);
  tolua_function(L, "getState", getState);
  tolua_function(L, "getReason", getReason);
  tolua_function(L, "getServerListReason", getServerListReason);
  tolua_function(L, "getBytesDone", getBytesDone);
  tolua_function(L, "getBytesExpected", getBytesExpected);
  tolua_function(L, "getTargetVersion", getTargetVersion);
  tolua_function(L, "getVersion", getVersion);
  tolua_function(L, "setLimit", setLimit);
  tolua_function(L, "getLimit", getLimit);
  tolua_endmodule(L);
  // The class is closed by now, so scripts call this one without an instance to get hold of one.
  tolua_function(L, "getUpdateManager", getUpdateManagerFn);
  return binding::closeGlobalModule(L, {kType});
}

// Lua's loaders look for a C function named luaopen_ plus the module name, hence the C linkage and
// this exact name.
extern "C" int luaopen_UpdateManager2(lua_State* L) {
  return tolua_UpdateManager2_open(L);
}
