// update-sign: makes the publisher's key pair and signs (or checks) update packages and
// server lists in the form the game verifies.
#include <cstdio>
#include <cstring>
#include <string>

#include "update/UpdateSignature.h"
#include "update_keys.h"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: update-sign keygen DIR\n"
      "       update-sign sign KEY FROM TO PACKAGE\n"
      "       update-sign verify PUB FROM TO PACKAGE\n"
      "       update-sign sign-list KEY FILE\n"
      "       update-sign verify-list PUB FILE\n"
      "keygen writes DIR/update.key (secret, mode 0600) and DIR/update.pub (packaged with the game).\n"
      "sign writes PACKAGE.sig for the package that turns version FROM into TO;\n"
      "sign-list writes FILE.sig for a server list. verify and verify-list exit 0 when the signature "
      "holds.\n");
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "update-sign: %s\n", msg.c_str());
  return 1;
}

int signFile(const std::string& keyPath, const std::string& prefix, const std::string& file) {
  std::string key, data, err;
  if (!update_keys::readSecretKey(keyPath, &key, &err)) return fail(err);
  if (!update_sig::readWithPrefix(file, prefix, &data)) return fail(file + ": cannot read");
  std::string sig = update_sig::sign(key, data);
  if (sig.empty()) return fail("signing failed");
  if (!update_keys::writeFileAtomic(file + ".sig", sig, 0644, &err)) return fail(err);
  std::printf("wrote %s.sig\n", file.c_str());
  return 0;
}

int verifyFile(const std::string& pubPath, const std::string& prefix, const std::string& file) {
  std::string pub, data, sig, err;
  if (!update_keys::readPublicKey(pubPath, &pub, &err)) return fail(err);
  if (!update_sig::readWithPrefix(file, prefix, &data)) return fail(file + ": cannot read");
  if (!update_keys::readFile(file + ".sig", &sig, &err)) return fail(err);
  std::string raw;
  if (!update_sig::parseSignature(sig, &raw))
    return fail(file + ".sig: not a signature (128 lowercase hex digits)");
  if (!update_sig::verify(pub, sig, data)) return fail(file + ": signature does not verify");
  std::printf("%s: signature OK\n", file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "keygen" && argc == 3) {
    std::string err;
    if (!update_keys::generate(argv[2], &err)) return fail(err);
    std::printf("wrote %s/update.key and %s/update.pub\n", argv[2], argv[2]);
    return 0;
  }
  std::string err;
  if ((cmd == "sign" || cmd == "verify") && argc == 6 &&
      (!update_keys::validVersion(argv[3], &err) || !update_keys::validVersion(argv[4], &err)))
    return fail(err);
  if (cmd == "sign" && argc == 6)
    return signFile(argv[2], update_sig::packagePrefix(argv[3], argv[4]), argv[5]);
  if (cmd == "verify" && argc == 6)
    return verifyFile(argv[2], update_sig::packagePrefix(argv[3], argv[4]), argv[5]);
  if (cmd == "sign-list" && argc == 4) return signFile(argv[2], update_sig::serverListPrefix(), argv[3]);
  if (cmd == "verify-list" && argc == 4) return verifyFile(argv[2], update_sig::serverListPrefix(), argv[3]);
  if (cmd == "-h" || cmd == "--help") {
    usage();
    return 0;
  }
  std::fprintf(stderr, "update-sign: unknown command or wrong number of arguments: %s\n", cmd.c_str());
  return usage();
}
