// Ownership of native objects handed to scripts, kept objects, and native memory told to
// the collector.
#include "platform/script_objects.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace script {

namespace {

// Registry table: address -> native bytes, for every object the script owns. Collectors
// free only these: tolua++'s own table also holds whatever a script handed it with
// `tolua.takeownership`, native-owned objects included.
const char kOwned[] = "script.owned";
// Registry table, weak keys: an object held by another script object -> that owner.
const char kHeldBy[] = "script.heldby";

size_t g_ownedBytes = 0;
size_t g_ownedCount = 0;
bool g_accounting = true;
size_t g_debt = 0;  // native bytes not yet told to the collector
// Told in steps of at least this much: one collector call per few packets, not per object.
const size_t kStepBytes = 16 * 1024;
// A native byte counts as this fraction of a script byte. Every collector cycle walks the
// whole script heap, so counting native bytes in full runs cycles far more often than the
// memory needs; a quarter keeps the native peak within a few script heaps (the packet soak
// holds under 1 MiB) at about the blind collector's frame rate (docs/performance.md).
const size_t kNativeShare = 4;

// Pushes the registry table name (created on first use, with the given mode).
void pushTable(lua_State* L, const char* name, const char* mode) {
  lua_pushstring(L, name);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  if (mode) {
    lua_newtable(L);
    lua_pushstring(L, "__mode");
    lua_pushstring(L, mode);
    lua_rawset(L, -3);
    lua_setmetatable(L, -2);
  }
  lua_pushstring(L, name);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Removes key obj from the table at the top of the stack (if it is one) and pops it.
void forgetIn(lua_State* L, void* obj) {
  if (lua_istable(L, -1)) {
    lua_pushlightuserdata(L, obj);
    lua_pushnil(L);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
}

// Empties the box at idx and drops obj from tolua++'s collect and box tables.
void forgetBox(lua_State* L, int idx, void* obj) {
  *static_cast<void**>(lua_touserdata(L, idx)) = nullptr;
  lua_pushstring(L, "tolua_gc");
  lua_rawget(L, LUA_REGISTRYINDEX);
  forgetIn(L, obj);
  if (lua_getmetatable(L, idx)) {
    lua_pushstring(L, "tolua_ubox");
    lua_rawget(L, -2);
    forgetIn(L, obj);
    lua_pop(L, 1);
  }
  lua_pushstring(L, "tolua_ubox");
  lua_rawget(L, LUA_REGISTRYINDEX);
  forgetIn(L, obj);
}

int absIndex(lua_State* L, int idx) {
  return idx < 0 && idx > LUA_REGISTRYINDEX ? lua_gettop(L) + idx + 1 : idx;
}

}  // namespace

void adopt(lua_State* L, int idx, void* obj, size_t bytes) {
  if (obj == nullptr) return;
  idx = absIndex(L, idx);
  tolua_register_gc(L, idx);
  pushTable(L, kOwned, nullptr);
  lua_pushlightuserdata(L, obj);
  lua_pushnumber(L, static_cast<lua_Number>(bytes));
  lua_rawset(L, -3);
  lua_pop(L, 1);
  g_ownedBytes += bytes;
  ++g_ownedCount;
  accountNative(L, bytes);
}

void pushOwned(lua_State* L, void* obj, const char* type, size_t bytes) {
  if (obj == nullptr) {
    lua_pushnil(L);
    return;
  }
  tolua_pushusertype(L, obj, type);
  adopt(L, -1, obj, bytes);
}

void* release(lua_State* L, int idx, const char* type) {
  idx = absIndex(L, idx);
  tolua_Error err;
  if (lua_type(L, idx) != LUA_TUSERDATA || !tolua_isusertype(L, idx, type, 0, &err)) return nullptr;
  void* obj = *static_cast<void**>(lua_touserdata(L, idx));
  if (obj == nullptr) return nullptr;
  pushTable(L, kOwned, nullptr);
  lua_pushlightuserdata(L, obj);
  lua_rawget(L, -2);
  bool owned = !lua_isnil(L, -1);
  size_t bytes = owned ? static_cast<size_t>(lua_tonumber(L, -1)) : 0;
  lua_pop(L, 1);
  if (!owned) {
    lua_pop(L, 1);
    return nullptr;
  }
  forgetIn(L, obj);
  g_ownedBytes -= bytes < g_ownedBytes ? bytes : g_ownedBytes;
  if (g_ownedCount > 0) --g_ownedCount;
  forgetBox(L, idx, obj);
  return obj;
}

bool isOwned(lua_State* L, const void* obj) {
  pushTable(L, kOwned, nullptr);
  lua_pushlightuserdata(L, const_cast<void*>(obj));
  lua_rawget(L, -2);
  bool owned = !lua_isnil(L, -1);
  lua_pop(L, 2);
  return owned;
}

void pushHeldBy(lua_State* L, void* obj, const char* type, int ownerIdx) {
  if (obj == nullptr) {
    lua_pushnil(L);
    return;
  }
  ownerIdx = absIndex(L, ownerIdx);
  tolua_pushusertype(L, obj, type);
  pushTable(L, kHeldBy, "k");
  lua_pushvalue(L, -2);
  lua_pushvalue(L, ownerIdx);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void accountNative(lua_State* L, size_t bytes) {
  if (!g_accounting) return;
  g_debt += bytes / kNativeShare;
  if (g_debt < kStepBytes) return;
  int kb = static_cast<int>(g_debt >> 10);
  g_debt &= 1023;
  // As if the script had allocated them: the collector does that much more work now.
  lua_gc(L, LUA_GCSTEP, kb);
}

size_t ownedBytes() {
  return g_ownedBytes;
}
size_t ownedCount() {
  return g_ownedCount;
}
void setNativeAccounting(bool on) {
  g_accounting = on;
  g_debt = 0;
}

bool notNil(lua_State* L, int lo, const char* type, tolua_Error* err) {
  if (!lua_isnil(L, lo)) return true;
  err->index = lo;
  err->array = 0;
  err->type = type;
  return false;
}

bool isObject(lua_State* L, int lo, const char* type, tolua_Error* err) {
  if (!tolua_isusertype(L, lo, type, 0, err) || !notNil(L, lo, type, err)) return false;
  // An object whose collector a script called by hand holds null: refused like nil.
  if (tolua_tousertype(L, lo, nullptr) != nullptr) return true;
  err->index = lo;
  err->array = 0;
  err->type = type;
  return false;
}

bool isText(lua_State* L, int lo, tolua_Error* err) {
  return tolua_isstring(L, lo, 0, err) && notNil(L, lo, "string", err);
}

}  // namespace script

namespace {

struct Kept {
  void* obj;
  void (*destroy)(void*);
  Kept* next;
};

std::mutex& keptLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::unordered_map<const void*, Kept*>& keptTable() {
  static auto* t = new std::unordered_map<const void*, Kept*>();
  return *t;
}

}  // namespace

void keepForOwner(const void* owner, void* obj, void (*destroy)(void*)) {
  std::lock_guard<std::mutex> g(keptLock());
  Kept*& head = keptTable()[owner];
  head = new Kept{obj, destroy, head};
}

void freeKept(const void* owner) {
  Kept* k = nullptr;
  {
    std::lock_guard<std::mutex> g(keptLock());
    auto it = keptTable().find(owner);
    if (it == keptTable().end()) return;
    k = it->second;
    keptTable().erase(it);
  }
  while (k) {
    Kept* n = k->next;
    k->destroy(k->obj);
    delete k;
    k = n;
  }
}

void moveKept(const void* from, const void* to) {
  std::lock_guard<std::mutex> g(keptLock());
  auto& table = keptTable();
  auto it = table.find(from);
  if (it == table.end()) return;
  Kept* theirs = it->second;
  table.erase(it);
  Kept*& mine = table[to];
  Kept* last = theirs;
  while (last->next) last = last->next;
  last->next = mine;
  mine = theirs;
}

size_t keptCount(const void* owner) {
  std::lock_guard<std::mutex> g(keptLock());
  auto it = keptTable().find(owner);
  size_t n = 0;
  for (Kept* k = it == keptTable().end() ? nullptr : it->second; k; k = k->next) ++n;
  return n;
}

}  // namespace platform
