// Script class events that survive being called by hand. tolua++'s class events read
// their first argument without looking, and a script can call them itself
// (`Point.__gc(1)`); a hand-called collector must not leave a dangling object behind.
#pragma once

struct lua_State;

namespace platform {

// Wraps each class event of a registered class so that anything but an object or a class
// table of tolua++'s own (a metatable tolua++ registered) gets no result. Call after the class is registered.
void guardClassEvents(lua_State* L, const char* type);

// For a collector: true when the object boxed at idx is one that the script owns (tolua++
// collects it). Then forgets it: the box is emptied (later calls see a null self) and the
// address leaves tolua++'s tables, so a new object there gets a box of its own. The caller
// frees the object.
bool releaseScriptOwned(lua_State* L, int idx, void* obj);

// The forgetting half of that, for collectors that keep their own record of ownership:
// empties the box at idx and drops obj from tolua++'s collect and box tables.
void forgetScriptObject(lua_State* L, int idx, void* obj);

}  // namespace platform
