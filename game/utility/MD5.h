// MD5 digests (RFC 1321) rendered as lowercase hexadecimal text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>


class MD5 {
 public:
  MD5();
  MD5(const void* input, size_t length);
  explicit MD5(const std::string& text);

  void update(const void* input, size_t length);
  void update(const std::string& text);
  // The digest of everything added so far; later updates continue the same message.
  const unsigned char* digest();
  std::string toString();
  void reset();

  // The digest of text up to its zero byte (null: the empty text). The result is kept
  // until the next call.
  static const char* get(const char* text);

  static const char HEX[17];
  static const unsigned char PADDING[64];
  static std::string m_md5_string;

 private:
  void final();
  static void transform(uint32_t state[4], const unsigned char* blocks, size_t count);
  static std::string bytesToHexString(const unsigned char* bytes, size_t length);

  uint32_t m_state[4];
  uint32_t m_count[2];  // message length in bits, low word first
  unsigned char m_buffer[64];
  unsigned char m_digest[16];
  bool m_finished;
};

