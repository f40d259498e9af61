// The crypter factory: implementations are made and destroyed by name, from one table.
#include "Crypt/FastCrypter.h"
#include "Crypt/TinyCrypter.h"
#include "base/Factory.h"

namespace {
using service::ICrypter;
const service::Implementation<ICrypter> kCrypters[] = {
    service::implementation<ICrypter, service::CTinyCrypter>(nullptr),  // type 1, the pipeline's
    service::implementation<ICrypter, service::CFastCrypter>("fast"),   // type 2
};
}  // namespace

extern "C" service::ICrypter* CreateCrypter(const char* name) {
  const service::Implementation<ICrypter>* e = service::findImplementation(kCrypters, name);
  return e ? e->make() : nullptr;
}

extern "C" void DestroyCrypter(service::ICrypter* c) {
  // The interface has no virtual destructor: freed through its concrete type.
  service::destroyImplementation(kCrypters, c);
}
