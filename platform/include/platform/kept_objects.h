// Objects kept for their owner: part of the script-ownership facility (script_objects.h)
// that needs no script engine, so value types can use it.
#pragma once
#include <cstddef>

namespace platform {

// A native object that its owner no longer uses but must not free yet, because someone
// was handed its address (a container of a packet that was set to something else): kept
// until the owner goes. Thread-safe; rare, so kept beside the owners instead of in them.
void keepForOwner(const void* owner, void* obj, void (*destroy)(void*));
// Frees every object kept for owner (owner's destructor).
void freeKept(const void* owner);
// What was kept for from is now kept for to (the owner moved).
void moveKept(const void* from, const void* to);
size_t keptCount(const void* owner);

}  // namespace platform
