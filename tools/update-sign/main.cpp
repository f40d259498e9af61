// update-sign: makes the publisher's key pair, signs (or checks) update packages and server
// lists in the form the game verifies, and checks a whole published tree.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "update/UpdateSignature.h"
#include "update_keys.h"
#include "update_tree.h"

namespace {

// One command per line, which failArgs relies on to cut out a single command's usage.
const char kUsage[] =
    "usage: update-sign keygen DIR\n"
    "       update-sign sign KEY FROM TO PACKAGE\n"
    "       update-sign verify PUB FROM TO PACKAGE\n"
    "       update-sign sign-list KEY FILE\n"
    "       update-sign verify-list PUB FILE\n"
    "       update-sign check-tree PUB ROOT FROM [--server-list FILE]\n";

int usage() {
  std::fprintf(
      stderr,
      "%s"
      "keygen writes DIR/update.key (secret, mode 0600) and DIR/update.pub (packaged with the game\n"
      "as the asset update.pub), making DIR (mode 0700) when it is missing; it never replaces a key.\n"
      "sign writes PACKAGE.sig for the package that turns version FROM into TO;\n"
      "sign-list writes FILE.sig for a server list. verify and verify-list exit 0 when the signature\n"
      "holds.\n"
      "check-tree walks the published chain under the server directory ROOT from version FROM as\n"
      "devices do, checks every step's version.txt, packet.zip and signature (and unpacks the\n"
      "package into a scratch directory), the chain for loops, and the server list\n"
      "(ROOT/serverlist.lua, or FILE) for its signature. One line per step, then a verdict;\n"
      "exit 1 when anything is broken.\n",
      kUsage);
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "update-sign: %s\n", msg.c_str());
  return 1;
}

// A wrong argument in the right place: the message, then the command's own usage line.
int failArgs(const std::string& msg, const char* cmd) {
  std::fprintf(stderr, "update-sign: %s\n", msg.c_str());
  // The trailing space keeps sign from matching sign-list, and strcspn ends the output at that
  // line's newline. Each command in kUsage is followed by an argument, so the space is there to
  // find.
  const char* line = std::strstr(kUsage, (std::string("update-sign ") + cmd + " ").c_str());
  if (line) std::fprintf(stderr, "%.*s\n", static_cast<int>(std::strcspn(line, "\n")), line);
  return 1;
}

// Serves both sign and sign-list; the prefix is what sets them apart. verifyFile must be given the
// same prefix, or the message it checks differs from the one signed here.
int signFile(const std::string& keyPath, const std::string& prefix, const std::string& file) {
  std::string key, data, err;
  if (!update_keys::readSecretKey(keyPath, &key, &err)) return fail(err);
  if (!update_sig::readWithPrefix(file, prefix, &data)) return fail(file + ": cannot read (no such file?)");
  std::string sig = update_sig::sign(key, data);
  // An empty string is how sign reports failure, and leaving here means no .sig file is written
  // for it.
  if (sig.empty()) return fail("signing failed");
  if (!update_keys::writeFileAtomic(file + ".sig", sig, 0644, &err)) return fail(err);
  std::printf("wrote %s.sig\n", file.c_str());
  return 0;
}

int verifyFile(const std::string& pubPath, const std::string& prefix, const std::string& file) {
  std::string pub, data, sig, err;
  if (!update_keys::readPublicKey(pubPath, &pub, &err)) return fail(err);
  if (!update_sig::readWithPrefix(file, prefix, &data)) return fail(file + ": cannot read (no such file?)");
  if (!update_keys::readFile(file + ".sig", &sig, &err)) return fail(err);
  std::string raw;
  // Parsing is done for the message only: raw is not used again, and verify gets the text form. It
  // separates a damaged .sig file from a well-formed signature that does not match. The 128 digits
  // stand for 64 bytes.
  if (!update_sig::parseSignature(sig, &raw))
    return fail(file + ".sig: not a signature (128 lowercase hex digits)");
  if (!update_sig::verify(pub, sig, data)) return fail(file + ": signature does not verify");
  std::printf("%s: signature OK\n", file.c_str());
  return 0;
}

int keygen(const std::string& dir) {
  std::string err;
  bool created = false;
  // generate does the writing; created tells whether DIR had to be made, and only then is the
  // directory reported.
  if (!update_keys::generate(dir, &err, &created)) return fail(err);
  // keys and keys/ both give keys/update.key in the messages.
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  if (created) std::printf("made %s (mode 0700)\n", dir.c_str());
  std::printf("wrote %supdate.key (the secret key: keep it on this machine, never publish it)\n",
              base.c_str());
  std::printf("wrote %supdate.pub (the public key: ship it with the game as the asset update.pub)\n",
              base.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    usage();
    return 0;
  }
  std::vector<std::string> args;
  std::string serverList;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // --server-list belongs to check-tree alone; after another command it falls through to the
    // unknown option message.
    if (cmd == "check-tree" && a == "--server-list") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "update-sign: --server-list needs a FILE\n");
        return usage();
      }
      serverList = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "update-sign: unknown option %s\n", a.c_str());
      return usage();
    } else {
      args.push_back(a);
    }
  }
  // n leaves out the command name, so sign KEY FROM TO PACKAGE counts as 4.
  const size_t n = args.size();
  std::string err;
  if (cmd == "keygen" && n == 1) return keygen(args[0]);
  // args[1] and args[2] are FROM and TO here. With a wrong count this test is skipped, and the
  // count is reported at the end instead.
  if ((cmd == "sign" || cmd == "verify") && n == 4 &&
      (!update_keys::validVersion(args[1], &err) || !update_keys::validVersion(args[2], &err)))
    return failArgs(err, cmd.c_str());
  if (cmd == "sign" && n == 4) return signFile(args[0], update_sig::packagePrefix(args[1], args[2]), args[3]);
  if (cmd == "verify" && n == 4)
    return verifyFile(args[0], update_sig::packagePrefix(args[1], args[2]), args[3]);
  // A server list belongs to no version step, so its prefix takes no FROM or TO.
  if (cmd == "sign-list" && n == 2) return signFile(args[0], update_sig::serverListPrefix(), args[1]);
  if (cmd == "verify-list" && n == 2) return verifyFile(args[0], update_sig::serverListPrefix(), args[1]);
  // serverList is empty unless --server-list was given. The result of check becomes the exit
  // status.
  if (cmd == "check-tree" && n == 3) return update_tree::check(args[0], args[1], args[2], serverList);
  // Reached by a known command with the wrong number of arguments or by an unknown one; both end
  // in the usage text and exit status 2.
  if (cmd == "keygen" || cmd == "sign" || cmd == "verify" || cmd == "sign-list" || cmd == "verify-list" ||
      cmd == "check-tree") {
    std::fprintf(stderr, "update-sign: %s: wrong number of arguments (%zu)\n", cmd.c_str(), n);
  } else {
    std::fprintf(stderr, "update-sign: unknown command %s\n", cmd.c_str());
  }
  return usage();
}
