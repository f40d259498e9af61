// Signature, public-key and secret-key texts as they arrive from a server, the assets or
// a publisher's disk: parsing never misreads, and nothing forged ever verifies.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/UpdateSignature.h"
#include "update_keys.h"

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void check(bool ok) {
  if (!ok) std::abort();
}

// One fixed key pair: whatever the input, a signature it did not make must not verify.
struct Keys {
  std::string pub, sec;
  Keys() {
    check(sodium_init() >= 0);
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    pub.assign(reinterpret_cast<char*>(pk), sizeof pk);
    sec.assign(reinterpret_cast<char*>(sk), sizeof sk);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string raw;
  if (update_sig::parsePublicKey(text, &raw)) {
    check(raw.size() == update_sig::kPublicKeyBytes);
    check(update_sig::toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) ==
          lower(trimmed(text)));
  }
  if (update_sig::parseSignature(text, &raw)) {
    check(raw.size() == update_sig::kSignatureBytes);
    const std::string hex = update_sig::toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    const std::string rest = text.substr(hex.size());
    check(text.compare(0, hex.size(), hex) == 0 && (rest.empty() || rest == "\n" || rest == "\r\n"));
  }
  if (update_keys::parseSecretKey(text, &raw)) {
    check(raw.size() == update_sig::kSecretKeyBytes);
    check(update_sig::toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) ==
          lower(trimmed(text)));
  }

  // The input split into a signature text and a message: never verifies under our key,
  // and a signature we make over the same message does (also after a line break).
  const size_t cut = size < 130 ? size : 130;
  const std::string sigText = text.substr(0, cut), message = text.substr(cut);
  const std::string signedMsg = update_sig::packagePrefix("1", "2") + message;
  check(!update_sig::verify(keys.pub, sigText, signedMsg));
  const std::string good = update_sig::sign(keys.sec, signedMsg);
  check(update_sig::verify(keys.pub, good, signedMsg));
  check(update_sig::verify(keys.pub, good.substr(0, good.size() - 1), signedMsg));
  check(!update_sig::verify(keys.pub, good, update_sig::packagePrefix("1", "3") + message));
  // A public key text from the input never verifies our signature unless it is our key.
  std::string inputKey;
  if (update_sig::parsePublicKey(text, &inputKey) && inputKey != keys.pub)
    check(!update_sig::verify(inputKey, good, signedMsg));
  return 0;
}
