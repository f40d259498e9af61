// Update signatures: Ed25519 (libsodium) over a short text that binds what is signed to
// its place in the version chain, followed by the signed bytes exactly.
#pragma once
#include <cstddef>
#include <string>

namespace update_sig {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSecretKeyBytes = 64;
constexpr size_t kSignatureBytes = 64;

// "<from>\n<to>\n": a package turns version `from` into version `to`.
std::string packagePrefix(const std::string& from, const std::string& to);
// "serverlist\n".
std::string serverListPrefix();

std::string toHex(const unsigned char* data, size_t size);

// A public key text: 64 hex digits, surrounding white space ignored. Fills 32 raw bytes.
bool parsePublicKey(const std::string& text, std::string* raw);
// A signature text: exactly 128 lowercase hex digits, then at most one line break.
bool parseSignature(const std::string& text, std::string* raw);

// Reads a whole file into *out after `prefix` (the signed message in one piece).
bool readWithPrefix(const std::string& path, const std::string& prefix, std::string* out);

// True when `sigText` is a well-formed signature of `message` under the raw public key.
bool verify(const std::string& rawPublicKey, const std::string& sigText, const std::string& message);

// The outcome of checking a signature file against the bytes it signs.
enum class Check { kGood, kMalformed, kMismatch, kUnreadable };

// Checks `sigText` against `prefix` followed by the bytes of the file at `path`, reading the
// file in blocks (never all of it at once). The same verdicts as verify() on the whole text.
Check verifyFile(const std::string& rawPublicKey, const std::string& sigText, const std::string& prefix,
                 const std::string& path);

// Signing, for the publishing tools: raw 64-byte secret key; returns the signature text
// (128 hex digits and a line feed), empty on failure.
std::string sign(const std::string& rawSecretKey, const std::string& message);

}  // namespace update_sig
