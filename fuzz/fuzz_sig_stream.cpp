// The block-wise package check against libsodium's one-shot check: it never accepts what
// libsodium refuses, and accepts every signature libsodium makes, whatever key and bytes.
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update/UpdateSignature.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The group order, little-endian: S + L is the classic malleated twin of a good signature.
const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

void addOrder(unsigned char* s) {
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += s[i] + kOrder[i];
    s[i] = static_cast<unsigned char>(carry);
    carry >>= 8;
  }
}

struct Scratch {
  std::string path;
  Scratch() {
    check(sodium_init() >= 0);
    char dir[] = "/tmp/fuzz_sig_stream.XXXXXX";
    check(mkdtemp(dir) != nullptr);
    path = std::string(dir) + "/package";
  }
};

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

// Both checks on one case; the block-wise one may be stricter, never looser.
void compare(const Scratch& s, const std::string& pk, const unsigned char* sig, const std::string& prefix,
             const std::string& body, bool mustAccept) {
  const std::string sigText = update_sig::toHex(sig, update_sig::kSignatureBytes) + "\n";
  const bool whole = update_sig::verify(pk, sigText, prefix + body);
  const update_sig::Check streamed = update_sig::verifyFile(pk, sigText, prefix, s.path);
  check(streamed != update_sig::Check::kMalformed && streamed != update_sig::Check::kUnreadable);
  if (streamed == update_sig::Check::kGood) check(whole);
  if (mustAccept) check(whole && streamed == update_sig::Check::kGood);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  if (size < 1 + 32 + 64) return 0;
  const unsigned char mode = data[0];
  const std::string inputKey(reinterpret_cast<const char*>(data + 1), 32);
  unsigned char inputSig[64];
  std::memcpy(inputSig, data + 33, 64);
  const std::string body(reinterpret_cast<const char*>(data + 97), size - 97);
  const std::string prefix = update_sig::packagePrefix("1", "2");
  writeFile(scratch.path, body);

  // Arbitrary key and signature bytes.
  compare(scratch, inputKey, inputSig, prefix, body, false);

  // A key made from the input's bytes as a seed, and its real signature, then mutated.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, data + 1);
  const std::string key(reinterpret_cast<char*>(pk), sizeof pk);
  const std::string message = prefix + body;
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  compare(scratch, key, sig, prefix, body, true);

  unsigned char bad[64];
  std::memcpy(bad, sig, 64);
  switch (mode % 4) {
    case 0: addOrder(bad + 32); break;                         // S + L
    case 1: bad[data[33] % 64] ^= static_cast<unsigned char>(1u << (data[34] % 8)); break;
    case 2: std::memcpy(bad, inputSig, 32); break;             // someone else's R
    default: std::memcpy(bad + 32, inputSig + 32, 32); break;  // someone else's S
  }
  compare(scratch, key, bad, prefix, body, false);
  // The right signature under the input's raw key bytes (small-order and off-curve keys too).
  compare(scratch, inputKey, sig, prefix, body, inputKey == key);
  return 0;
}
