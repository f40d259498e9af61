// Ed25519 signatures of update packages and server lists, through libsodium.
#include "update/UpdateSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/whole_file.h"

namespace update_sig {
namespace {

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
  if (e - b != kPublicKeyBytes * 2) return false;
  return decodeHex(text.data() + b, e - b, true, raw);
}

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
  out->swap(buf);
  return true;
}

bool verify(const std::string& rawPublicKey, const std::string& sigText, const std::string& message) {
  std::string sig;
  if (rawPublicKey.size() != kPublicKeyBytes || !parseSignature(sigText, &sig) || !sodiumReady())
    return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(rawPublicKey.data())) == 0;
}

std::string sign(const std::string& rawSecretKey, const std::string& message) {
  if (rawSecretKey.size() != kSecretKeyBytes || !sodiumReady()) return std::string();
  unsigned char sig[kSignatureBytes];
  if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), reinterpret_cast<const unsigned char*>(rawSecretKey.data())) != 0)
    return std::string();
  return toHex(sig, sizeof sig) + '\n';
}

}  // namespace update_sig
