// Ed25519 signatures of update packages and server lists, through libsodium.
#include "update/UpdateSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/whole_file.h"

namespace update_sig {
namespace {

// Checks and makes Ed25519 signatures over a short prefix followed by the signed bytes. The verify
// function takes the whole message in memory, while verifyFile hashes a file in blocks and does
// the curve arithmetic itself. Both first turn the signature text into 64 raw bytes with
// parseSignature and need a raw 32-byte key, as parsePublicKey yields. Every path into libsodium
// first passes through this function, which initialises the library once and keeps the result, so
// a failed start is not tried again.
bool sodiumReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

int hexValue(char c, bool allowUpper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (allowUpper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller has already checked that the text holds that many characters, and the count must be
// even. Decoding goes into a local string, so *raw stays untouched when a character is refused.
// "a3" gives 10 << 4 | 3, the byte 163.
bool decodeHex(const char* text, size_t digits, bool allowUpper, std::string* raw) {
  std::string out(digits / 2, '\0');
  for (size_t i = 0; i < digits; i += 2) {
    int hi = hexValue(text[i], allowUpper), lo = hexValue(text[i + 1], allowUpper);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  *raw = out;
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// The line feeds keep the two versions apart: "1" and "23" give "1\n23\n", while "12" and "3" give
// "12\n3\n". Signer and checker must build the same bytes.
std::string packagePrefix(const std::string& from, const std::string& to) {
  return from + '\n' + to + '\n';
}

std::string serverListPrefix() {
  return "serverlist\n";
}

std::string toHex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool parsePublicKey(const std::string& text, std::string* raw) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  // Only white space at the two ends was skipped; a blank between digits counts towards the length
  // or fails in decodeHex.
  if (e - b != kPublicKeyBytes * 2) return false;
  return decodeHex(text.data() + b, e - b, true, raw);
}

// Upper-case digits are refused here, unlike in a public key, so a signature has one spelling of
// its digits. The line feed that sign() appends is accepted.
bool parseSignature(const std::string& text, std::string* raw) {
  const size_t digits = kSignatureBytes * 2;
  if (text.size() < digits) return false;
  std::string rest = text.substr(digits);
  if (!rest.empty() && rest != "\n" && rest != "\r\n") return false;
  return decodeHex(text.data(), digits, false, raw);
}

bool readWithPrefix(const std::string& path, const std::string& prefix, std::string* out) {
  std::string buf = prefix;
  if (!platform::readWholeFile(path, &buf, O_NOFOLLOW)) return false;
  // Swapped in only after a complete read, so a failure leaves the caller's string as it was.
  out->swap(buf);
  return true;
}

bool verify(const std::string& rawPublicKey, const std::string& sigText, const std::string& message) {
  std::string sig;
  // libsodium gets bare pointers for key and signature, so both lengths must be settled before the
  // call.
  if (rawPublicKey.size() != kPublicKeyBytes || !parseSignature(sigText, &sig) || !sodiumReady())
    return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(rawPublicKey.data())) == 0;
}

namespace {
// The group order L, little-endian: a signature's scalar half must be below it.
const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The bytes are little-endian, so the comparison starts at index 31, the most significant, and the
// first difference decides. A top byte of 0x0f is below 0x10 at once; 0x10 moves on to byte 30. A
// value equal to the order is refused.
bool belowOrder(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;
}
}  // namespace

Check verifyFile(const std::string& rawPublicKey, const std::string& sigText, const std::string& prefix,
                 const std::string& path) {
  std::string sigRaw;
  // The signature text is judged before the file is opened, so a malformed signature is reported
  // as such even when the file is missing.
  if (!parseSignature(sigText, &sigRaw)) return Check::kMalformed;
  if (rawPublicKey.size() != kPublicKeyBytes || !sodiumReady()) return Check::kMismatch;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Check::kUnreadable;
  struct stat st;
  // Checked on the open descriptor, so the test concerns the very file that is read below;
  // directories and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Check::kUnreadable;
  }
  const unsigned char* sig = reinterpret_cast<const unsigned char*>(sigRaw.data());
  const unsigned char* pk = reinterpret_cast<const unsigned char*>(rawPublicKey.data());
  // Ed25519 checks [S]B == R + [H(R || A || M)]A. libsodium's one-shot check needs M in one
  // piece, so the hash is streamed here and the rest done with libsodium's group operations.
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  // The first half of the signature is R. The order R, key, prefix, file is part of the signed
  // hash and cannot change.
  crypto_hash_sha512_update(&hs, sig, 32);
  crypto_hash_sha512_update(&hs, pk, 32);
  crypto_hash_sha512_update(&hs, reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size());
  static const size_t kBlock = 65536;
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kBlock]);
  for (;;) {
    ssize_t n = ::read(fd, chunk.get(), kBlock);
    // An interrupted read delivered no bytes, so repeating it neither skips nor doubles any input.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Check::kUnreadable;
    }
    if (n == 0) break;
    crypto_hash_sha512_update(&hs, chunk.get(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char h[64], hr[32], sb[32], ha[32], r[32];
  crypto_hash_sha512_final(&hs, h);
  // The 64-byte hash becomes a 32-byte scalar modulo the group order, the form the multiplication
  // takes.
  crypto_core_ed25519_scalar_reduce(hr, h);
  // R and A must be proper points of the prime-order group, S a reduced scalar.
  if (!belowOrder(sig + 32) || !crypto_core_ed25519_is_valid_point(sig) ||
      !crypto_core_ed25519_is_valid_point(pk))
    return Check::kMismatch;
  // Solves the equation for R as [S]B - [H]A. The noclamp variants are needed because clamping
  // would change bits of both scalars and good signatures would fail.
  if (crypto_scalarmult_ed25519_base_noclamp(sb, sig + 32) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ha, hr, pk) != 0 || crypto_core_ed25519_sub(r, sb, ha) != 0)
    return Check::kMismatch;
  return sodium_memcmp(r, sig, 32) == 0 ? Check::kGood : Check::kMismatch;
}

std::string sign(const std::string& rawSecretKey, const std::string& message) {
  // An empty result is the only sign of failure; a success is 129 characters long.
  if (rawSecretKey.size() != kSecretKeyBytes || !sodiumReady()) return std::string();
  unsigned char sig[kSignatureBytes];
  if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), reinterpret_cast<const unsigned char*>(rawSecretKey.data())) != 0)
    return std::string();
  return toHex(sig, sizeof sig) + '\n';
}

}  // namespace update_sig
