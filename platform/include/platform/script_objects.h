// Native objects handed to scripts: who owns each, freeing it once, keeping it alive for
// its owner, the argument checks tolua++ leaves out, and telling the collector how much
// native memory the script's objects hold. Every binding, the host's and the game's, uses it.
#pragma once
#include <cstddef>

#include "platform/kept_objects.h"

extern "C" {
#include <lua.h>
}
#include <tolua++.h>

namespace platform {
namespace script {

// ---- ownership ----

// Pushes obj (boxed, of the tolua++ type) as the script's own: the class's collector frees
// it once the script lets go. bytes is the native memory it holds, told to the collector
// (see accountNative). A null obj pushes nil.
void pushOwned(lua_State* L, void* obj, const char* type, size_t bytes);
// The object already boxed at idx becomes the script's own, as with pushOwned.
void adopt(lua_State* L, int idx, void* obj, size_t bytes);
// For a collector: the object boxed at idx when it is of the type and the script owns it,
// else null. The object is forgotten at once (box emptied, so later calls see a null
// self; its address leaves every table, so a new object there starts afresh): a collector
// called again, by the collector or by hand (`PacketData.__gc(p)`), gets null. The caller
// frees what it gets.
void* release(lua_State* L, int idx, const char* type);
// True when the script owns obj (pushed or adopted above and not yet released).
bool isOwned(lua_State* L, const void* obj);
// Pushes obj, owned by the script object at ownerIdx (a container of a packet, say): while
// the script holds obj, the owner stays alive. A null obj pushes nil.
void pushHeldBy(lua_State* L, void* obj, const char* type, int ownerIdx);

// ---- native memory the collector does not see ----

// Tells the collector that script objects now hold bytes more native memory: the collector
// then works as if the script had allocated them itself. LuaJIT counts only its own
// allocations, so without this a script that keeps receiving large native copies (every
// getter of a packet returns one) runs its collector far too rarely.
void accountNative(lua_State* L, size_t bytes);
// Native bytes held by the script's objects now (as told when they were adopted).
size_t ownedBytes();
size_t ownedCount();
// On by default; off reproduces a collector blind to native memory (for the benchmark).
void setNativeAccounting(bool on);

// ---- arguments ----

// tolua++'s checks let nil pass; these refuse it with the usual error record.
bool notNil(lua_State* L, int lo, const char* type, tolua_Error* err);
// An object of the type, not nil, and not one whose collector already ran (a null box).
bool isObject(lua_State* L, int lo, const char* type, tolua_Error* err);
// A string (or a number, in its text form), not nil.
bool isText(lua_State* L, int lo, tolua_Error* err);

template <class T>
T* object(lua_State* L, int lo) {
  return static_cast<T*>(tolua_tousertype(L, lo, nullptr));
}

}  // namespace script

}  // namespace platform
