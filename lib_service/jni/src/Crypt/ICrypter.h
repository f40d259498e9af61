// Crypter interface and its exported factory. Neither crypter of the runtime is
// confidentiality: they scramble a connection's bytes, nothing more.
#pragma once
#include <cstddef>

namespace service {

class CBuffer;

class ICrypter {
 public:
  virtual int encrypt(char* buf, size_t& len) = 0;
  virtual int encrypt(const void* in, size_t& len, CBuffer* out) = 0;
  virtual int decrypt(char* buf, size_t& len) = 0;
  virtual int decrypt(const void* in, size_t& len, CBuffer* out) = 0;
  virtual int set_code(const void* code, size_t len) = 0;
  virtual unsigned short get_type() const = 0;
  // Callers that share a crypter between threads bracket their calls with these.
  virtual void lock() = 0;
  virtual void unlock() = 0;

 protected:
  // Not deletable through the interface: DestroyCrypter knows the concrete types.
  ~ICrypter() {}
};

}  // namespace service

// Null name: the running stream crypter (type 1); "fast": the block crypter (type 2);
// any other name: null.
extern "C" service::ICrypter* CreateCrypter(const char* name);
extern "C" void DestroyCrypter(service::ICrypter* c);
