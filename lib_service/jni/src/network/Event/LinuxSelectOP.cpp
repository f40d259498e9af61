// The select() dispatcher: registrations, one pass over the ready descriptors, the factory.
#include "network/Event/LinuxSelectOP.h"

#include <cerrno>
#include <cstring>

#include "base/Factory.h"
#include "platform/syslog.h"

namespace service {
namespace network {
namespace event {

namespace {
bool _settable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }
bool _again(int err) { return err == EAGAIN || err == EINTR; }
}  // namespace

SelectEventOP::SelectEventOP() : m_nPriorities(0), m_nMaxFd(-1) {
  FD_ZERO(&m_setRead);
  FD_ZERO(&m_setWrite);
}

SelectEventOP::~SelectEventOP() {}

int SelectEventOP::init() {
  FD_ZERO(&m_setRead);
  FD_ZERO(&m_setWrite);
  m_nMaxFd = -1;
  return 0;
}

int SelectEventOP::destroy() {
  FD_ZERO(&m_setRead);
  FD_ZERO(&m_setWrite);
  m_nMaxFd = -1;
  clearListeners();
  return 0;
}

void SelectEventOP::addEventListener(int fd, IEventListener* listener) {
  auto it = m_mapItems.find(fd);
  if (it != m_mapItems.end()) it->second.m_pListener = listener;
}

void SelectEventOP::delEventListener(int fd) { addEventListener(fd, nullptr); }

void SelectEventOP::clearListeners() {
  for (auto& kv : m_mapItems) kv.second.m_pListener = nullptr;
}

void SelectEventOP::setPriorities(unsigned levels) { m_nPriorities = static_cast<int>(levels); }

void SelectEventOP::setPriority(int fd, int priority) {
  auto it = m_mapItems.find(fd);
  if (it == m_mapItems.end()) return;
  if (priority < 0) priority = 0;
  if (priority > m_nPriorities) priority = m_nPriorities;
  it->second.m_nPriority = priority;
}

const __ev_item_* SelectEventOP::find(int fd) const {
  auto it = m_mapItems.find(fd);
  return it == m_mapItems.end() ? nullptr : &it->second;
}

int SelectEventOP::insert(stEvArg const& arg) {
  // FD_SET beyond the set's size writes past it.
  if (!_settable(arg.m_fd)) return -1;
  CAutoLock guard(m_lock);
  auto it = m_mapItems.find(arg.m_fd);
  if (it == m_mapItems.end()) {
    __ev_item_ item;
    item.m_fd = arg.m_fd;
    item.m_nEvents = arg.m_nEvents;
    item.m_nState = 0;
    item.m_nReady = 0;
    item.m_nPriority = m_nPriorities / 2;
    item.m_pArg = arg.m_pArg;
    item.m_pListener = nullptr;
    m_mapItems.emplace(arg.m_fd, item);
  } else if (it->second.m_nState & EVSTATE_REMOVED) {
    // The descriptor number was removed and is registered again (a new socket
    // got the same number): a fresh registration, not the dead one.
    __ev_item_& item = it->second;
    item.m_nEvents = arg.m_nEvents;
    item.m_nState &= EVSTATE_QUEUED;  // still in this pass's heap: popped as idle
    item.m_nReady = 0;
    item.m_nPriority = m_nPriorities / 2;
    item.m_pArg = arg.m_pArg;
    item.m_pListener = nullptr;
    m_lstTrash.remove(arg.m_fd);
  }
  if (arg.m_nEvents & EVENT_READ) FD_SET(arg.m_fd, &m_setRead);
  if (arg.m_nEvents & EVENT_WRITE) FD_SET(arg.m_fd, &m_setWrite);
  if ((arg.m_nEvents & (EVENT_READ | EVENT_WRITE)) && arg.m_fd > m_nMaxFd) m_nMaxFd = arg.m_fd;
  return 0;
}

int SelectEventOP::del(stEvArg const& arg) {
  if (arg.m_fd < 0) return -1;
  CAutoLock guard(m_lock);
  auto it = m_mapItems.find(arg.m_fd);
  if (it == m_mapItems.end()) return 0;
  __ev_item_& item = it->second;
  if (arg.m_nEvents & EVENT_READ) {
    FD_CLR(arg.m_fd, &m_setRead);
    item.m_nState &= ~EVSTATE_QUEUED;
  }
  if (arg.m_nEvents & EVENT_WRITE) FD_CLR(arg.m_fd, &m_setWrite);
  if (!(item.m_nState & EVSTATE_QUEUED)) {
    item.m_nState |= EVSTATE_REMOVED;
    m_lstTrash.push_back(arg.m_fd);
  }
  return 0;
}

void SelectEventOP::_event_active(__ev_item_* item, int ready) {
  if (item->m_nState == EVSTATE_QUEUED) {
    item->m_nReady |= ready;
    return;
  }
  item->m_nReady = ready;
  item->m_nState |= EVSTATE_QUEUED;
  if (m_heapActive.push(item) != 0) item->m_nState &= ~EVSTATE_QUEUED;
}

int SelectEventOP::dispatch(timeval* timeout) {
  fd_set rd, wr, ex;
  int nfds;
  {
    CAutoLock guard(m_lock);
    rd = m_setRead;
    wr = m_setWrite;
    ex = m_setRead;
    nfds = m_nMaxFd + 1;
  }
  // select() may change the time-out; the caller's stays as given.
  timeval tv;
  timeval* ptv = nullptr;
  if (timeout) {
    tv = *timeout;
    ptv = &tv;
  }
  // Watching only up to the highest registered descriptor spares the kernel
  // a scan (and an allocation) of the whole set size.
  int n = select(nfds, &rd, &wr, &ex, ptv);
  if (n < 0 && !_again(errno)) return -1;
  if (n == 0) return 1;
  {
    CAutoLock guard(m_lock);
    for (auto& kv : m_mapItems) {
      int fd = kv.first;
      int ready = 0;
      if (FD_ISSET(fd, &rd) || FD_ISSET(fd, &ex)) ready |= EVREADY_READ;
      if (FD_ISSET(fd, &wr)) ready |= EVREADY_WRITE;
      if (ready) _event_active(&kv.second, ready);
    }
  }
  _process_active();
  _process_trash();
  return 0;
}

void SelectEventOP::_process_active() {
  while (!m_heapActive.empty()) {
    __ev_item_* item = m_heapActive.pop();
    if (item->m_nState & EVSTATE_REMOVED) continue;
    if (item->m_nReady == 0) {  // registered anew during this pass
      item->m_nState &= ~EVSTATE_QUEUED;
      continue;
    }
    const int fd = item->m_fd;
    int flags = 0;
    bool persist = true;  // false: the turn ends before the persistence step
    if (item->m_pListener != nullptr) {
      bool readOk = true;
      if (item->m_nReady & EVREADY_READ) {
        int r = item->m_pListener->DoRead(fd, item->m_pArg);
        if (r == -1 && _again(errno)) {
          item->m_nState &= ~EVSTATE_QUEUED;
          persist = false;
        } else if (r <= 0) {
          if (r == -1) flags |= EVENT_ERR_IO;
          if (r == 0) flags |= EVENT_ERR_EOF;
          CORE_LOG(" >>>>[net event]<on read> error:%d", r);
          if (item->m_pListener) item->m_pListener->DoError(fd, item->m_pArg, flags);
          readOk = false;
        }
      }
      // A listener that took itself out while reading gets no write call.
      if (persist && readOk && (item->m_nReady & EVREADY_WRITE) && item->m_pListener &&
          !(item->m_nState & EVSTATE_REMOVED)) {
        int w = item->m_pListener->DoWrite(fd, item->m_pArg);
        if (w == -1 && _again(errno)) {
          item->m_nState &= ~EVSTATE_QUEUED;
          persist = false;
        } else if (w < 0 && w != -2) {
          if (w == -1) flags |= EVENT_ERR_IO;
          CORE_LOG(" >>>>[net event]<on write> error:%d", w);
          if (item->m_pListener) item->m_pListener->DoError(fd, item->m_pArg, flags);
        }
      }
    }
    if (!persist) continue;
    if (item->m_nEvents & EVENT_PERSIST) {
      item->m_nState &= ~EVSTATE_QUEUED;
    } else {
      // Done with this delivery: the registration goes, whatever its events.
      item->m_nState &= ~EVSTATE_QUEUED;
      del(stEvArg(fd, item->m_nEvents, item->m_pArg));
    }
  }
}

void SelectEventOP::_process_trash() {
  for (int fd : m_lstTrash) m_mapItems.erase(fd);
  m_lstTrash.clear();
}

}  // namespace event
}  // namespace network
}  // namespace service

using service::network::event::IEventOP;
using service::network::event::SelectEventOP;

namespace {
// The dispatchers by name (one entry each). "epoll" has none: that mechanism is not provided.
const service::Implementation<IEventOP> kDispatchers[] = {
    service::implementation<IEventOP, SelectEventOP>("select"),
};
}  // namespace

IEventOP* CreateEventOP(const char* name) {
  if (name == nullptr) return nullptr;
  const service::Implementation<IEventOP>* e = service::findImplementation(kDispatchers, name);
  IEventOP* op = e ? e->make() : nullptr;
  if (op != nullptr && op->init() != 0) {
    delete op;
    return nullptr;
  }
  return op;
}

void DestroyEventOP(IEventOP* op) {
  if (op == nullptr) return;
  op->destroy();
  delete op;
}
