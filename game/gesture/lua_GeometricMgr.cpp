// Script module GeometricMgr: one stroke at a time through the gesture manager.
#include "app/LuaBinding.h"
#include "app/modules.h"
#include "gesture/GeometricMgr.h"
#include "platform/engine_log.h"
#include "platform/point.h"

namespace {

// Lets scripts drive the one shared gesture manager. A script gets it from getGeometricMgr, clears
// the points with initGeometricRecognizer, adds them one by one, calls recognize, and then reads
// name and score or saves the stroke. The stroke and result live in the manager, so all scripts
// holding it see the same ones. The type name below is used in checks, pushes and registration and
// must be the same in each.
const char kType[] = "GeometricMgr";

int l_getGeometricMgr(lua_State* L) {
  tolua_Error err;
  // The first argument slot must be empty, so this is called as a plain function, without an
  // object before it.
  if (!tolua_isnoobj(L, 1, &err)) return binding::argError(L, "getGeometricMgr", &err);
  return binding::guard(L, "getGeometricMgr",
                        [&] { return binding::pushObject(L, getGeometricMgr(), kType); });
}

int l_initGeometricRecognizer(lua_State* L) {
  GeometricMgr* self = binding::selfOnly<GeometricMgr>(L, kType, "initGeometricRecognizer");
  // Runs without binding::guard; clearing a vector does not throw.
  self->initGeometricRecognizer();
  return 0;
}

int l_addPointToGeometric(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kType, 0, &err) || !tolua_isusertype(L, 2, platform::kPointTypeName, 0, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "addPointToGeometric", &err);
  GeometricMgr* self = static_cast<GeometricMgr*>(tolua_tousertype(L, 1, nullptr));
  const platform::Point* p = static_cast<const platform::Point*>(tolua_tousertype(L, 2, nullptr));
  if (!self) return binding::selfError(L, "addPointToGeometric");
  return binding::guard(L, "addPointToGeometric", [&] {
    // p needs no check here because addPointToGeometric ignores null. The coordinates are copied
    // into the stroke, so the manager keeps no reference to the script's point.
    self->addPointToGeometric(p);
    return 0;
  });
}

int l_recognize(lua_State* L) {
  GeometricMgr* self = binding::selfOnly<GeometricMgr>(L, kType, "recognize");
  return binding::guard(L, "recognize", [&] {
    // Nothing is returned to the script, which fetches the outcome through the two result getters.
    // The collected points are used up, so the next stroke starts empty.
    self->recognize();
    return 0;
  });
}

int l_getRecognizeResultName(lua_State* L) {
  GeometricMgr* self = binding::selfOnly<GeometricMgr>(L, kType, "getRecognizeResultName");
  // The text belongs to the manager's current result and is replaced by the next recognize. Before
  // the first one it is "Unknown".
  return binding::pushString(L, self->getRecognizeResultName());
}

int l_getRecognizeResultScore(lua_State* L) {
  GeometricMgr* self = binding::selfOnly<GeometricMgr>(L, kType, "getRecognizeResultScore");
  // The score is narrowed to float on the way. It is at most 1 and can be negative for a poor
  // match.
  return binding::pushNumber(L, self->getRecognizeResultScore());
}

// saveStroke(name): true (the file named on the engine log), or false with the reason there.
int l_saveStroke(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kType, 0, &err) || !tolua_isstring(L, 2, 0, &err) || !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "saveStroke", &err);
  GeometricMgr* self = static_cast<GeometricMgr*>(tolua_tousertype(L, 1, nullptr));
  if (!self) return binding::selfError(L, "saveStroke");
  size_t len = 0;
  // Taking the length as well keeps a zero byte inside the name, so saveStroke can refuse it
  // instead of seeing a shortened name.
  const char* s = lua_tolstring(L, 2, &len);
  std::string name(s, len);
  return binding::guard(L, "saveStroke", [&] {
    std::string why, path;
    // A failed write is an ordinary false for the script, not a script error; the reason goes to
    // the log.
    bool ok = self->saveStroke(name, &why, &path);
    if (ok)
      platform::engineLog("saveStroke: %zu points written to %s", self->lastStroke().size(), path.c_str());
    else
      platform::engineLog("saveStroke: cannot write the stroke: %s", why.c_str());
    return binding::pushBool(L, ok);
  });
}

}  // namespace

// Functions registered between beginmodule and endmodule become methods of the type.
// getGeometricMgr follows endmodule, so scripts can call it before they have an object.
int tolua_GeometricMgr_open(lua_State* L) {
  binding::openGlobalModule(L, {kType});
  tolua_cclass(L, kType, kType, "", nullptr);
  tolua_beginmodule(L, kType);
  tolua_function(L, "initGeometricRecognizer", l_initGeometricRecognizer);
  tolua_function(L, "addPointToGeometric", l_addPointToGeometric);
  tolua_function(L, "recognize", l_recognize);
  tolua_function(L, "getRecognizeResultName", l_getRecognizeResultName);
  tolua_function(L, "getRecognizeResultScore", l_getRecognizeResultScore);
  tolua_function(L, "saveStroke", l_saveStroke);
  tolua_endmodule(L);
  tolua_function(L, "getGeometricMgr", l_getGeometricMgr);
  return binding::closeGlobalModule(L, {kType});
}

// The name after luaopen_ must match the one given to Lua's require, and C linkage keeps the
// symbol unchanged.
extern "C" int luaopen_GeometricMgr(lua_State* L) {
  return tolua_GeometricMgr_open(L);
}
