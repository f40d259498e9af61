// Running stream crypter: each byte is transformed by its position in the
// connection's stream (mod 256), so a stream may be cut into pieces of any size.
#pragma once
#include <cstdint>

#include "Crypt/ICrypter.h"
#include "base/UnCopyable.h"
#include "thread/Critical.h"

namespace service {

class CTinyCrypter final : public ICrypter, public UnCopyable {
 public:
  static const unsigned short kType = 1;

  CTinyCrypter();
  ~CTinyCrypter() {}

  // Fixed-length forms are not supported: they throw a const char* message.
  int encrypt(char* buf, size_t& len) override;
  int encrypt(const void* buf, size_t& len, CBuffer* out) override;
  int decrypt(char* buf, size_t& len) override;
  int decrypt(const void* buf, size_t& len, CBuffer* out) override;
  // Key scheduling over the current table; both positions restart at 0.
  int set_code(const void* code, size_t len) override;
  unsigned short get_type() const override { return m_nType; }
  void lock() override { m_lock.lock(); }
  void unlock() override { m_lock.unlock(); }

 private:
  CCriticalLinux m_lock;
  uint8_t m_table[256];
  uint16_t m_nType;
  uint16_t m_nEncPos;
  uint16_t m_nDecPos;
};

}  // namespace service
