// Event dispatcher interface: registrations of descriptors for read/write
// readiness, and the listener that receives the events.
#pragma once
#include <sys/time.h>

#include <cstdint>

namespace service {
namespace network {
namespace event {

// Registration events.
enum { EVENT_READ = 1, EVENT_WRITE = 2, EVENT_PERSIST = 16 };
// Error flags handed to DoError.
enum { EVENT_ERR_EOF = 4, EVENT_ERR_IO = 8 };

typedef struct __ev_arg_ {
  int m_fd;
  int m_nEvents;  // EVENT_* bits; others are accepted and ignored
  void* m_pArg;   // handed back to the listener
  uint32_t m_nReserved;

  __ev_arg_() : m_fd(0), m_nEvents(0), m_pArg(nullptr), m_nReserved(0) {}
  __ev_arg_(int fd, int events, void* arg = nullptr)
      : m_fd(fd), m_nEvents(events), m_pArg(arg), m_nReserved(0) {}
} stEvArg;

class IEventListener {
 public:
  virtual ~IEventListener() {}
  // >0 consumed, 0 end of stream, -1 with errno (EAGAIN/EINTR: nothing now).
  virtual int DoRead(int fd, void* arg) = 0;
  // -2 nothing to send, -1 with errno (EAGAIN/EINTR: again later), >=0 success.
  virtual int DoWrite(int fd, void* arg) = 0;
  // flags: EVENT_ERR_EOF and/or EVENT_ERR_IO.
  virtual void DoError(int fd, void* arg, int flags) = 0;
};

class IEventOP {
 public:
  virtual ~IEventOP() {}
  virtual void addEventListener(int fd, IEventListener* listener) = 0;
  virtual void delEventListener(int fd) = 0;
  virtual void clearListeners() = 0;
  virtual void setPriorities(unsigned levels) = 0;
  virtual void setPriority(int fd, int priority) = 0;
  virtual int init() = 0;
  virtual int insert(stEvArg const& arg) = 0;
  virtual int del(stEvArg const& arg) = 0;
  // -1 select failed, 1 time-out with nothing ready, 0 a pass was processed.
  virtual int dispatch(timeval* timeout) = 0;
  virtual int destroy() = 0;
};

}  // namespace event
}  // namespace network
}  // namespace service

// Exported factory, like the compressor's and the crypters'.
// "select" gives a ready dispatcher; any other name (also "epoll") gives null.
extern "C" service::network::event::IEventOP* CreateEventOP(const char* name);
extern "C" void DestroyEventOP(service::network::event::IEventOP* op);

namespace service {
namespace network {
namespace event {
using ::CreateEventOP;
using ::DestroyEventOP;
}  // namespace event
}  // namespace network
}  // namespace service
