// MD5: the RFC 1321 suite, texts with a zero byte, digests taken mid-message, and random
// data of many lengths against Python's hashlib.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "utility/MD5.h"

namespace {
// The 62-character text needs a second 64-byte block, because 62 bytes plus the 0x80 byte and the
// 8-byte length make 71; the 80-character text is longer than one block by itself.
const std::vector<std::pair<std::string, std::string>> kRfc = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};
}  // namespace

TEST(MD5, Rfc1321Suite) {
  for (const auto& v : kRfc) {
    EXPECT_STREQ(MD5::get(v.first.c_str()), v.second.c_str()) << v.first;
    EXPECT_EQ(MD5(v.first).toString(), v.second);
    EXPECT_EQ(MD5(v.first.data(), v.first.size()).toString(), v.second);
  }
  // A null text hashes like the empty one.
  EXPECT_STREQ(MD5::get(nullptr), "d41d8cd98f00b204e9800998ecf8427e");
  // get keeps its result in one process-wide text until the next call.
  const char* first = MD5::get("a");
  // This compares addresses, not characters: the returned pointer leads straight into the shared
  // string, so a caller must copy the text if it is to outlast the next call.
  EXPECT_EQ(first, MD5::m_md5_string.c_str());
}

TEST(MD5, ZeroByteEndsTheText) {
  const char text[] = "abc\0def";
  // The array has 8 bytes with its terminator, so sizeof text - 1 passes 7 to the byte-counted
  // forms, while get stops after "abc".
  EXPECT_STREQ(MD5::get(text), "900150983cd24fb0d6963f7d28e17f72");
  // The byte-counted forms hash the zero byte and what follows.
  EXPECT_NE(MD5(text, sizeof text - 1).toString(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5(std::string(text, sizeof text - 1)).toString(), MD5(text, sizeof text - 1).toString());
}

// Taking a digest must not finish the running state: "message " and "digest" fed on either side of
// one have to give the suite's value for "message digest".
TEST(MD5, UpdatesContinueAfterADigest) {
  MD5 m;
  m.update("message ");
  std::string partial = m.toString();
  EXPECT_EQ(partial, MD5("message ").toString());
  EXPECT_EQ(m.toString(), partial);  // no change without an update
  m.update("digest");
  EXPECT_EQ(m.toString(), "f96b697d7cb7938d525a2f31aaf161d0");
  // The raw bytes stand in the order of the hex text: f9 is its first pair and d0 its last.
  const unsigned char* d = m.digest();
  EXPECT_EQ(d[0], 0xf9);
  EXPECT_EQ(d[15], 0xd0);
  m.reset();
  EXPECT_EQ(m.toString(), "d41d8cd98f00b204e9800998ecf8427e");
  m.update(nullptr, 0);
  EXPECT_EQ(m.toString(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(std::string(MD5::HEX), "0123456789abcdef");
  EXPECT_EQ(MD5::PADDING[0], 0x80);
  EXPECT_EQ(MD5::PADDING[63], 0);
}

TEST(MD5, RandomDataAgainstHashlib) {
  // The fixed seed gives the same data and the same pieces on every run.
  std::mt19937 rng(20240611);
  std::vector<size_t> lengths;
  // Every length up to 200 takes in the places where padding spills into another block, such as 55
  // to 56 and 119 to 120 bytes.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 511u, 512u, 1000u, 4095u, 4096u, 65537u, 1u << 20}) lengths.push_back(n);

  char dirTmpl[] = "/tmp/md5-test-XXXXXX";
  ASSERT_NE(mkdtemp(dirTmpl), nullptr);
  const std::string dir = dirTmpl;
  const std::string dataPath = dir + "/data.bin", listPath = dir + "/lengths.txt";
  std::vector<std::string> inputs;
  {
    // The inner scope closes both files, so everything is written out before Python reads them.
    std::ofstream data(dataPath, std::ios::binary), list(listPath);
    for (size_t n : lengths) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(rng() & 0xff);
      data << s;
      list << n << "\n";
      inputs.push_back(s);
    }
  }
  // The inputs lie end to end in one file; the script cuts them apart again by the listed lengths
  // and prints one digest per line, in the same order.
  const std::string script =
      "import hashlib,sys\n"
      "d=open(sys.argv[1],'rb').read();p=0\n"
      "for l in open(sys.argv[2]):\n"
      "  n=int(l);print(hashlib.md5(d[p:p+n]).hexdigest());p+=n\n";
  const std::string scriptPath = dir + "/peer.py";
  std::ofstream(scriptPath) << script;
  std::string cmd = "python3 '" + scriptPath + "' '" + dataPath + "' '" + listPath + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  // The pipe has been read to its end by now; a status other than 0 means that Python was missing
  // or failed.
  ASSERT_EQ(pclose(pipe), 0);
  std::system(("rm -rf '" + dir + "'").c_str());

  std::istringstream peer(out);
  std::string expect;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_TRUE(std::getline(peer, expect)) << i;
    const std::string& s = inputs[i];
    EXPECT_EQ(MD5(s).toString(), expect) << "length " << s.size();
    // The same bytes in random pieces.
    MD5 m;
    size_t pos = 0;
    while (pos < s.size()) {
      // Pieces are 0 to 129 bytes long, so some are empty and others cross one or two block
      // boundaries. An empty piece leaves pos where it was, and the loop draws again.
      size_t piece = std::min<size_t>(s.size() - pos, rng() % 130);
      m.update(s.data() + pos, piece);
      pos += piece;
    }
    EXPECT_EQ(m.toString(), expect) << "pieces, length " << s.size();
  }
}
