// Script class events that survive being called by hand. tolua++'s class events read
// their first argument without looking, and a script can call them itself
// (`Point.__gc(1)`). Freeing an object once, whoever calls its collector, is script_objects.h's.
#pragma once

struct lua_State;

namespace platform {

// Wraps each class event of a registered class so that anything but an object or a class
// table of tolua++'s own (a metatable tolua++ registered) gets no result. Call after the class is registered.
void guardClassEvents(lua_State* L, const char* type);

}  // namespace platform
