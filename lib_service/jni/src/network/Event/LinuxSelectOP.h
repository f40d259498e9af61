// select() based event dispatcher.
#pragma once
#include <sys/select.h>

#include <list>
#include <map>

#include "base/TimerSys.h"
#include "network/Event/IEventOP.h"
#include "thread/Critical.h"

namespace service {
namespace network {
namespace event {

// Registration states.
enum { EVSTATE_QUEUED = 1, EVSTATE_REMOVED = 4 };
// Readiness of one pass.
enum { EVREADY_READ = 1, EVREADY_WRITE = 2 };

struct __ev_item_ {
  int m_fd;
  int m_nEvents;  // as given by the first insert
  int m_nState;   // EVSTATE_* bits
  int m_nReady;   // EVREADY_* bits of the current pass
  int m_nPriority;  // lower first
  void* m_pArg;
  IEventListener* m_pListener;
};

struct Cmp_ev_item {
  bool operator()(const __ev_item_* a, const __ev_item_* b) const {
    return a->m_nPriority < b->m_nPriority;
  }
};

class SelectEventOP : public IEventOP {
 public:
  SelectEventOP();
  ~SelectEventOP() override;

  void addEventListener(int fd, IEventListener* listener) override;
  void delEventListener(int fd) override;
  void clearListeners() override;
  void setPriorities(unsigned levels) override;
  void setPriority(int fd, int priority) override;
  int init() override;
  // -1 for a descriptor that cannot go into an fd_set (negative or >= FD_SETSIZE).
  int insert(stEvArg const& arg) override;
  int del(stEvArg const& arg) override;
  int dispatch(timeval* timeout) override;
  int destroy() override;

  // Inspection (tests, diagnostics).
  const __ev_item_* find(int fd) const;
  size_t count() const { return m_mapItems.size(); }

 private:
  void _event_active(__ev_item_* item, int ready);
  void _process_active();
  void _process_trash();

  std::map<int, __ev_item_> m_mapItems;
  Heap<__ev_item_*, Cmp_ev_item> m_heapActive;
  std::list<int> m_lstTrash;
  CCriticalLinux m_lock;
  int m_nPriorities;
  fd_set m_setRead;
  fd_set m_setWrite;
  int m_nMaxFd;  // highest descriptor ever put into a set; select() looks no further
};

}  // namespace event
}  // namespace network
}  // namespace service
