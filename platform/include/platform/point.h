// The engine's 2D point, as scripts see it: Point:new(x, y) with fields x and y.
#pragma once

struct lua_State;

namespace platform {

struct Point {
  float x = 0, y = 0;
  Point() = default;
  Point(float px, float py) : x(px), y(py) {}
};

// Script type name of Point (for tolua_isusertype / tolua_tousertype).
constexpr const char kPointTypeName[] = "Point";

// Registers the Point class on a script state (the script engine does it for its own state).
void registerPointType(lua_State* L);

}  // namespace platform
