// One direction of a conversation, watched: the sender's handshake packet, then the
// transformed stream undone with the codec library's transform stage, then every wire
// item the peer's reader would see, reported as events (the bytes are never changed).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "handshake.h"

namespace wire {

// A decoded wire value, in wire order (map entries as they came, duplicates kept).
struct Value {
  enum Type { INT = 1, FLOAT = 2, STRING = 3, LIST = 4, MAP = 5 };
  Type type = INT;
  int32_t i = 0;
  float f = 0;
  std::string s;
  std::vector<Value> items;                      // list
  std::vector<std::pair<Value, Value>> entries;  // map
  uint32_t declared = 0;                         // container: declared payload length
  uint16_t count = 0;                            // container: the count field
};

namespace detail {
class Scanner;
}

struct Event {
  enum Kind { HANDSHAKE, MESSAGE, SYNC, ERROR } kind = MESSAGE;
  uint64_t offset = 0;  // bytes of the decoded stream (handshake: of the raw stream) up to its end
  // HANDSHAKE
  codec::HandShake::stHSPack pack{};
  bool checkOk = false, constOk = false;
  // MESSAGE
  Value value;
  size_t size = 0;      // bytes on the wire, sync records inside included
  int syncsInside = 0;  // sync records that stood between its items
  // SYNC
  unsigned kindByte = 0;  // 0 probe, 1 reply, others skipped by readers
  uint32_t id = 0;
  int64_t stamp = 0;
  bool inside = false;  // stood inside a message that was still being read
  // ERROR
  std::string text;
};

class Tap {
 public:
  typedef std::function<void(const Event&)> Sink;

  // withHandshake: the stream starts with the sender's 81-byte packet.
  Tap(Sink sink, bool withHandshake);
  ~Tap();

  // The transforms of the stream (the server's two mode bytes); until they are known,
  // stream bytes wait. False when the stage cannot be made.
  bool setModes(short compress, short crypt);
  bool modesKnown() const { return m_bModes; }
  // The sender's packet is still incomplete.
  bool inHandshake() const { return m_bHandshake && !m_bFailed; }
  // The largest message the receiving peer accepts; larger ones are shown refused.
  void setMaxMessage(uint64_t n) { m_nMaxMessage = n; }

  // Nothing more is decoded (the stream cannot be understood); bytes are only counted.
  void stop() {
    m_bFailed = true;
    m_raw.clear();
  }
  // Raw bytes as they went over the connection.
  void feed(const unsigned char* data, size_t len);
  // Bytes of a message still incomplete (reported at the end of a conversation).
  size_t pending() const { return m_plain.size() - m_nPos; }
  bool failed() const { return m_bFailed; }
  uint64_t rawBytes() const { return m_nRaw; }
  // A compressed stream whose last bytes are no sync flush (00 00 ff ff): the receiver's
  // inflater may hold what came last until the sender flushes.
  bool endsUnflushed() const;

 private:
  void _decode();
  void _scan();
  void _fail(const std::string& why);

  class Stage;
  Sink m_sink;
  std::unique_ptr<detail::Scanner> m_scan;  // the item being read
  bool m_bHandshake;
  bool m_bModes = false;
  bool m_bFailed = false;
  std::unique_ptr<Stage> m_stage;
  std::string m_raw;    // raw bytes not yet through the stage
  std::string m_tail;   // the last (up to 4) stream bytes after the packet
  bool m_bCompress = false;
  std::string m_plain;  // decoded bytes not yet reported
  size_t m_nPos = 0;    // start of the unreported part of m_plain
  uint64_t m_nRaw = 0;
  uint64_t m_nPlainDone = 0;  // decoded bytes reported so far
  uint64_t m_nMaxMessage = codec::kDefaultMaxMessage;
};

// The reader's limits, mirrored so the picture refuses what the peer refuses.
const int kMaxLevel = 10;

}  // namespace wire
