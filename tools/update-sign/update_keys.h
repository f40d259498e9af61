// Key and file helpers shared by update-sign and update-publish.
#pragma once
#include <string>

namespace update_keys {

bool readFile(const std::string& path, std::string* out, std::string* err);
// Writes through a temporary file beside `path`, then renames it into place.
bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode, std::string* err);

// A secret key text: 128 hex digits, surrounding white space ignored. Fills 64 raw bytes.
bool parseSecretKey(const std::string& text, std::string* raw);
// update.key: 128 hex digits (libsodium's 64-byte Ed25519 secret key) and a line feed.
bool readSecretKey(const std::string& path, std::string* raw, std::string* err);
// update.pub: 64 hex digits and a line feed.
bool readPublicKey(const std::string& path, std::string* raw, std::string* err);

// Makes the directory and its missing parents (new ones get `mode`); true when it is one.
bool makeDirs(const std::string& path, unsigned mode, std::string* err, bool* created = nullptr);

// Makes DIR/update.key (mode 0600) and DIR/update.pub, and DIR itself (mode 0700) when it
// is missing; never replaces an existing key.
bool generate(const std::string& dir, std::string* err, bool* created = nullptr);

// A version code the tools accept: letters, digits, '.', '_' and '-', not starting with
// '.', ending in a digit (the game drops anything after the last digit of a version text).
bool validVersion(const std::string& v, std::string* err);

}  // namespace update_keys
