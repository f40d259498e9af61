// Script binding of the engine's 2D point.
#include "platform/point.h"

#include <tolua++.h>

#include "platform/class_events.h"
#include "platform/script_objects.h"

namespace platform {
namespace {

int point_new(lua_State* L) {
  tolua_Error err;
  // Called as Point:new(x, y), so the class table is argument 1. Both numbers may be left out and
  // then read as 0: Point:new(5) gives (5, 0). A fourth argument is an error.
  if (!tolua_isusertable(L, 1, kPointTypeName, 0, &err) || !tolua_isnumber(L, 2, 1, &err) ||
      !tolua_isnumber(L, 3, 1, &err) || !tolua_isnoobj(L, 4, &err)) {
    tolua_error(L, "#ferror in function 'new'.", &err);
    return 0;
  }
  Point* p =
      new Point(static_cast<float>(tolua_tonumber(L, 2, 0)), static_cast<float>(tolua_tonumber(L, 3, 0)));
  script::pushOwned(L, p, kPointTypeName, sizeof(Point));  // script-created points are collected
  return 1;
}

int point_gc(lua_State* L) {
  // Reachable by hand (`Point.__gc(p)`, `Point[".collector"](p)`): frees only a point the
  // script owns, once.
  delete static_cast<Point*>(script::release(L, 1, kPointTypeName));
  return 0;
}

// Raises a Lua error on a null object; lua_error does not return, so the accessors use the result
// without a check of their own.
Point* self(lua_State* L, const char* field) {
  Point* p = static_cast<Point*>(tolua_tousertype(L, 1, nullptr));
  if (!p) {
    lua_pushfstring(L, "invalid 'self' in accessing variable '%s'", field);
    lua_error(L);
  }
  return p;
}

int get_x(lua_State* L) {
  lua_pushnumber(L, self(L, "x")->x);
  return 1;
}
int set_x(lua_State* L) {
  // The assigned value is at index 2 and is narrowed from Lua's double to float, so 0.1 reads back
  // as about 0.100000001.
  self(L, "x")->x = static_cast<float>(tolua_tonumber(L, 2, 0));
  return 0;
}
int get_y(lua_State* L) {
  lua_pushnumber(L, self(L, "y")->y);
  return 1;
}
int set_y(lua_State* L) {
  self(L, "y")->y = static_cast<float>(tolua_tonumber(L, 2, 0));
  return 0;
}

}  // namespace

void registerPointType(lua_State* L) {
  openGlobalModule(L, {kPointTypeName});
  // The class must be declared before tolua_beginmodule can open its table by name.
  tolua_cclass(L, kPointTypeName, kPointTypeName, "", point_gc);
  tolua_beginmodule(L, kPointTypeName);
  tolua_function(L, "new", point_new);
  // Both names run the same constructor, so points from either are owned by the script and freed
  // through point_gc.
  tolua_function(L, "new_local", point_new);
  tolua_variable(L, "x", get_x, set_x);
  tolua_variable(L, "y", get_y, set_y);
  tolua_endmodule(L);
  closeGlobalModule(L, {kPointTypeName});
}

}  // namespace platform
