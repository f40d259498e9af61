// Script class events that survive being called by hand. tolua++'s class events read
// their first argument without looking, and a script can call them itself
// (`Point.__gc(1)`). Freeing an object once, whoever calls its collector, is script_objects.h's.
#pragma once

#include <initializer_list>

struct lua_State;

namespace platform {

// A module's registration the way every module does it: tolua_open, one tolua_usertype per
// type (in the order given), the global module opened (tolua_module, tolua_beginmodule with
// no name), so that classes, constants and functions land in the global table.
void openGlobalModule(lua_State* L, std::initializer_list<const char*> types);
// Closes the global module and guards the events of each class (below). Returns 1, the
// open function's result.
int closeGlobalModule(lua_State* L, std::initializer_list<const char*> classes);

// Wraps each class event of a registered class so that anything but an object or a class
// table of tolua++'s own (a metatable tolua++ registered) gets no result. Call after the class is registered.
void guardClassEvents(lua_State* L, const char* type);

}  // namespace platform
