// The crypter factory: implementations are made and destroyed by name.
#include <cstring>
#include <new>

#include "Crypt/FastCrypter.h"
#include "Crypt/TinyCrypter.h"

extern "C" service::ICrypter* CreateCrypter(const char* name) {
  if (name == nullptr) return new (std::nothrow) service::CTinyCrypter();
  if (std::strcmp(name, "fast") == 0) return new (std::nothrow) service::CFastCrypter();
  return nullptr;
}

extern "C" void DestroyCrypter(service::ICrypter* c) {
  if (c == nullptr) return;
  // The interface has no virtual destructor: free through the concrete type.
  if (auto* tiny = dynamic_cast<service::CTinyCrypter*>(c)) {
    delete tiny;
  } else if (auto* fast = dynamic_cast<service::CFastCrypter*>(c)) {
    delete fast;
  }
}
