// Process-level helpers for server-style programs: shared memory that
// survives fork, a lock between forked children, signal installation,
// daemonising, a pid-list file and the hardware address of an interface.
#pragma once
#include <cstddef>

namespace service {

typedef struct _shared_mem_s {
  void* addr;
  size_t length;
  _shared_mem_s(void* a, size_t n) : addr(a), length(n) {}
} SharedMem;

// A read/write MAP_SHARED mapping of an unlinked temporary file; null on failure.
SharedMem* malloc_shared_memory(size_t size);
SharedMem* calloc_shared_memory(size_t nmemb, size_t size);
// Unmaps; the record itself stays with the caller.
int free_shared_memory(SharedMem* mem);

// A whole-file write lock on an unlinked temporary file, shared by the
// processes forked after _child_lock_init().
int _child_lock_init();
int _child_lock_wait();
int _child_lock_release();

// Installs handler with an empty mask; SA_RESTART for every signal but SIGALRM.
// Returns the previous handler as an int, or -1.
int set_signal_handler(int signal, void (*handler)(int));

void makedaemon();

// One process id per line.
bool gen_pid_file(char const* path);
int del_pid_file(char const* path);

// The 6-byte hardware address of the index-th non-loopback interface:
// 0, -1 (failure), or -2 (fewer interfaces than index).
int get_mac_addr(void* out, int len, int index);

}  // namespace service
