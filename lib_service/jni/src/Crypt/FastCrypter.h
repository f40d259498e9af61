// Block crypter: every buffer restarts at position 0, and applying it twice
// gives the input back. The 4-byte mask that set_code mixes into the key code
// is a process-wide setting; both ends of a connection must use the same one.
#pragma once
#include <cstdint>

#include "Crypt/ICrypter.h"
#include "base/UnCopyable.h"
#include "thread/Critical.h"

namespace service {

class CFastCrypter final : public ICrypter, public UnCopyable {
 public:
  static const unsigned short kType = 2;

  CFastCrypter();
  ~CFastCrypter() {}

  int encrypt(char* buf, size_t& len) override;
  int encrypt(const void* buf, size_t& len, CBuffer* out) override;
  int decrypt(char* buf, size_t& len) override;
  int decrypt(const void* buf, size_t& len, CBuffer* out) override;
  // Exactly 4 bytes; anything else returns -1 and leaves the table as it was.
  int set_code(const void* code, size_t len) override;
  unsigned short get_type() const override { return m_nType; }
  void lock() override { m_lock.lock(); }
  void unlock() override { m_lock.unlock(); }

  // The mask used by later set_code calls; defaults to protocol::kFastCrypterMask.
  static void set_mask(const uint8_t mask[4]);
  static void get_mask(uint8_t mask[4]);
  static void reset_mask();

 private:
  int _xor(const uint8_t* in, uint8_t* out, size_t len) const;
  int _append(const uint8_t* in, size_t& len, CBuffer* out) const;

  uint16_t m_nType;
  CCriticalLinux m_lock;
  uint8_t m_table[256];
};

}  // namespace service
