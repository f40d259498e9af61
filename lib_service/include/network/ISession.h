// A session: one connected descriptor with a receive and a send buffer,
// and the observers that hear about its reads, writes and close.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace service {
class CBuffer;
class ICrypter;

namespace network {

class ISession;

// Observers are borrowed, never deleted through this interface.
class ISessionListener {
 public:
  virtual void OnDataIn(ISession* session) = 0;
  virtual void OnDataOut(ISession* session) = 0;
  virtual void OnClose(ISession* session) = 0;

 protected:
  ~ISessionListener() {}
};

// Session status bits.
enum {
  SESSION_OPEN = 1,     // reads and writes
  SESSION_OPTIONS = 2,  // socket options applied
  SESSION_USER = 4,     // free for a subclass
  SESSION_INITED = 8
};

class ISession {
 public:
  virtual ~ISession() {}
  virtual int init(unsigned const& id, int fd) = 0;
  virtual void close() = 0;
  virtual short get_status() const = 0;
  virtual void addListener(ISessionListener* listener) = 0;
  virtual void delListener(ISessionListener* listener) = 0;
  virtual ICrypter* get_crypter() = 0;
  // Throw CException("Interface incompatible") unless a session provides them.
  virtual CBuffer* getInBuffer();
  virtual CBuffer* getOutBuffer();
  virtual unsigned const& get_id() const = 0;
  virtual std::string const& get_host() = 0;
  virtual time_t const& get_time() const = 0;
  virtual int64_t get_latency() const = 0;
  virtual long do_read() = 0;
  virtual long do_write() = 0;
  virtual int readData(void* buf, size_t len) = 0;
  virtual int writeData(void* src, size_t len) = 0;
  virtual int get_error() const = 0;
};

}  // namespace network
}  // namespace service
