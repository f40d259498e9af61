// TCP session: moves bytes between a connected socket and its two buffers.
#pragma once
#include <list>

#include "base/Buffer.h"
#include "network/ISession.h"

namespace service {
namespace network {

class CTcpSession : public ISession {
 public:
  // Bytes taken from the socket per do_read().
  static const size_t READ_CHUNK = 10240;
  // Storage each buffer is reset to by close().
  static const size_t BUFFER_RESET_SIZE = 2048;

  CTcpSession();
  ~CTcpSession() override;

  int init(unsigned const& id, int fd) override;
  void close() override;
  short get_status() const override { return m_nStatus; }
  void addListener(ISessionListener* listener) override;
  void delListener(ISessionListener* listener) override;
  ICrypter* get_crypter() override { return nullptr; }
  CBuffer* getInBuffer() override { return &m_bufIn; }
  CBuffer* getOutBuffer() override { return &m_bufOut; }
  unsigned const& get_id() const override { return m_nId; }
  std::string const& get_host() override;
  time_t const& get_time() const override { return m_tmInit; }
  int64_t get_latency() const override { return 0; }
  long do_read() override;
  long do_write() override;
  int readData(void* buf, size_t len) override;
  int writeData(void* src, size_t len) override;
  int get_error() const override { return m_nError; }

  int socket() const { return m_fd; }

 protected:
  bool _is_open() const { return (m_nStatus & SESSION_OPEN) != 0; }
  static bool _set_keepalive(int fd);

  int m_fd;
  uint32_t m_nId;
  time_t m_tmInit;
  short m_nStatus;
  CBuffer m_bufIn;
  CBuffer m_bufOut;
  std::list<ISessionListener*> m_lstListeners;
  std::string m_strHost;
  int m_nError;
};

}  // namespace network
}  // namespace service
