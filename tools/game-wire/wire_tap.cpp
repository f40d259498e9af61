// The watcher of one direction. Items are read the way the stream codec's reader reads
// them (containers walked by their declared length, sync records counted in none, the
// same refusals), so what is shown is what the peer's reader sees.
#include "wire_tap.h"

#include <climits>
#include <cstring>

#include "base/Buffer.h"
#include "codecs/tiny_data.h"
#include "datactrl.h"

namespace wire {

using codec::tiny::tinyGet32;
using codec::tiny::tinyGet64;

// The transform stage alone: only its unpacking is used, the codec hooks are idle.
class Tap::Stage : public codec::DataCtrller {
 public:
  size_t ReadData(service::CBuffer*) override { return 0; }
  size_t WriteData(service::CBuffer*) override { return 0; }
};

Tap::Tap(Sink sink, bool withHandshake) : m_sink(std::move(sink)), m_bHandshake(withHandshake) {}
Tap::~Tap() = default;

bool Tap::setModes(short compress, short crypt) {
  if (m_bModes) return true;
  m_stage.reset(new Stage());
  if (!m_stage->Init(compress, crypt) || !m_stage->Begin()) {
    _fail("the transform stage cannot be set up");
    return false;
  }
  m_bModes = true;
  m_bCompress = compress == 255;
  _decode();
  return true;
}

void Tap::_fail(const std::string& why) {
  if (m_bFailed) return;
  m_bFailed = true;
  Event e;
  e.kind = Event::ERROR;
  e.offset = m_nPlainDone;
  e.text = why;
  m_sink(e);
}

bool Tap::endsUnflushed() const {
  return m_bCompress && !m_tail.empty() && m_tail != std::string("\0\0\xff\xff", 4);
}

void Tap::feed(const unsigned char* data, size_t len) {
  m_nRaw += len;
  if (m_bFailed) return;
  m_raw.append(reinterpret_cast<const char*>(data), len);
  size_t fresh = len;  // the stream bytes among these (after the packet)
  if (m_bHandshake) {
    if (m_raw.size() < static_cast<size_t>(codec::HandShake::kSize)) return;
    Event e;
    e.kind = Event::HANDSHAKE;
    e.offset = codec::HandShake::kSize;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_raw.data());
    codec::HandShake::Decode(p, e.pack);
    e.checkOk = codec::HandShake::CheckBinding(p);
    codec::HandShake expected;
    e.constOk = e.pack.hsId == expected.GetConst();
    m_raw.erase(0, codec::HandShake::kSize);
    m_bHandshake = false;
    fresh = m_raw.size();
    m_sink(e);
  }
  m_tail.append(reinterpret_cast<const char*>(data) + len - fresh, fresh);
  if (m_tail.size() > 4) m_tail.erase(0, m_tail.size() - 4);
  if (m_bModes) _decode();
}

void Tap::_decode() {
  if (m_bFailed || m_raw.empty()) return;
  service::CBuffer out;
  size_t left = m_raw.size();
  size_t r = m_stage->_UnpackData(m_raw.data(), left, &out);
  if (static_cast<long>(r) < 0 || left > m_raw.size()) {
    _fail("the transformed stream cannot be undone (undecodable compressed bytes)");
    return;
  }
  m_raw.erase(0, m_raw.size() - left);
  if (out.GetLength() > 0) m_plain.append(reinterpret_cast<const char*>(out.addr(0)), out.GetLength());
  _scan();
}

namespace detail {

inline int addWrap(int a, long long b) {
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

enum Status { NEED = 0, DONE = 1, BAD = -1 };

struct Frame {
  Value* target;
  int total;  // declared payload, as the reader compares it (signed)
  int cur;
  int level;
};

// One top-level item, read as its bytes arrive: the walk keeps its place between calls,
// like the reader's own stack, so an item is judged as soon as its bytes are there.
class Scanner {
 public:
  explicit Scanner(uint64_t maxMessage) : m_max(maxMessage) {}

  // b: the item's first byte, n: the bytes there so far (b may move between calls).
  Status run(const unsigned char* b, size_t n) {
    m_b = b;
    m_n = n;
    for (;;) {
      if (m_n - m_pos < 5) return NEED;
      const unsigned char* p = m_b + m_pos;
      size_t left = m_n - m_pos;
      long step = _item(p, left);
      if (step <= 0) return step == 0 ? NEED : BAD;
      if (p[0] != 0xF1) {
        m_msg += static_cast<uint64_t>(step);
        if (m_msg > m_max) return _tooLarge(m_msg);
      }
      m_pos += static_cast<size_t>(step);
      // Containers that reached their declared length end, maybe several at once.
      while (!m_stack.empty()) {
        Frame& top = m_stack.back();
        if (top.level > kMaxLevel) {
          error = "containers nested deeper than " + std::to_string(kMaxLevel);
          return BAD;
        }
        if (top.cur < top.total) break;
        int used = top.total;
        m_stack.pop_back();
        if (m_stack.empty()) {
          end = m_pos;
          return DONE;
        }
        m_stack.back().cur = addWrap(m_stack.back().cur, static_cast<long long>(used) + 7);
      }
      if (m_stack.empty() && syncOnly) {
        end = m_pos;
        return DONE;
      }
    }
  }

  Value root;
  bool syncOnly = false;  // the item was a sync record at top level
  size_t end = 0;
  std::string error;
  std::vector<Event> syncs;  // sync records met since the owner last took them
  int syncsSeen = 0;

 private:
  // The reader's bound on one message (sync records not counted), checked the way it
  // checks it: an item that would take the message past it is refused before it is read.
  bool _fits(uint64_t more) const { return m_msg + more <= m_max; }
  Status _tooLarge(uint64_t need) {
    error = "a message of more than " + std::to_string(m_max) + " bytes (the largest message; it needs " +
            std::to_string(need) + ")";
    return BAD;
  }

  void _push(Value* v, const unsigned char* lenField, int level) {
    v->declared = tinyGet32(lenField);
    v->count = static_cast<uint16_t>(lenField[4] | (lenField[5] << 8));
    m_stack.push_back(Frame{v, static_cast<int>(v->declared), 0, level});
  }

  long _item(const unsigned char* p, size_t left) {
    unsigned char tag = p[0];
    switch (tag) {
      case Value::INT:
      case Value::FLOAT:
      case Value::STRING: {
        if (m_stack.empty()) {
          error = std::string(tag == 1   ? "an int"
                              : tag == 2 ? "a float"
                                         : "a string") +
                  " at top level (a message is a list or a map)";
          return -1;
        }
        Value v;
        v.type = static_cast<Value::Type>(tag);
        long size = 5;
        if (tag == Value::INT) {
          v.i = static_cast<int32_t>(tinyGet32(p + 1));
        } else if (tag == Value::FLOAT) {
          uint32_t bits = tinyGet32(p + 1);
          std::memcpy(&v.f, &bits, sizeof v.f);
        } else {
          uint64_t whole = 5 + uint64_t(tinyGet32(p + 1));
          if (!_fits(whole)) return _tooLarge(m_msg + whole);
          if (whole > left) return 0;
          v.s.assign(reinterpret_cast<const char*>(p + 5), static_cast<size_t>(whole - 5));
          size = static_cast<long>(whole);
        }
        Frame& top = m_stack.back();
        if (top.target->type == Value::LIST) {
          top.target->items.push_back(std::move(v));
          top.cur = addWrap(top.cur, size);
          return size;
        }
        if (tag == Value::FLOAT) {
          error = "a float where a map key belongs";
          return -1;
        }
        return _mapValue(std::move(v), p, static_cast<size_t>(size), left);
      }
      case Value::LIST:
      case Value::MAP: {
        if (left < 7) return 0;
        if (!_fits(7 + uint64_t(tinyGet32(p + 1)))) return _tooLarge(m_msg + 7 + tinyGet32(p + 1));
        if (m_stack.empty()) {
          root.type = static_cast<Value::Type>(tag);
          _push(&root, p + 1, 1);
          return 7;
        }
        Frame& top = m_stack.back();
        if (top.target->type != Value::LIST) {
          error = "a container where a map key belongs";
          return -1;
        }
        int level = top.level + 1;
        top.target->items.emplace_back();
        Value* child = &top.target->items.back();
        child->type = static_cast<Value::Type>(tag);
        _push(child, p + 1, level);  // counted in the parent when it ends
        return 7;
      }
      case 0xF1: {
        if (left < 18) return 0;
        Event e;
        e.kind = Event::SYNC;
        e.kindByte = p[5];
        e.id = tinyGet32(p + 6);
        e.stamp = static_cast<int64_t>(tinyGet64(p + 10));
        e.inside = !m_stack.empty();
        e.offset = static_cast<uint64_t>(p - m_b) + 18;
        syncs.push_back(e);
        ++syncsSeen;
        if (m_stack.empty()) syncOnly = true;
        return 18;
      }
      default:
        error = "unknown tag " + std::to_string(tag);
        return -1;
    }
  }

  // The value of a map entry whose key item (keyLen bytes) starts at p.
  long _mapValue(Value key, const unsigned char* p, size_t keyLen, size_t left) {
    if (left < keyLen + 5) return 0;
    const unsigned char* v = p + keyLen;
    Frame& top = m_stack.back();
    unsigned char vt = v[0];
    Value val;
    val.type = static_cast<Value::Type>(vt);
    switch (vt) {
      case Value::INT:
      case Value::FLOAT: {
        uint32_t bits = tinyGet32(v + 1);
        if (vt == Value::INT)
          val.i = static_cast<int32_t>(bits);
        else
          std::memcpy(&val.f, &bits, sizeof val.f);
        top.target->entries.emplace_back(std::move(key), std::move(val));
        top.cur = addWrap(top.cur, static_cast<long long>(keyLen) + 5);
        return static_cast<long>(keyLen + 5);
      }
      case Value::STRING: {
        uint64_t need = keyLen + 5 + uint64_t(tinyGet32(v + 1));
        if (!_fits(need)) return _tooLarge(m_msg + need);
        if (need > left) return 0;
        val.s.assign(reinterpret_cast<const char*>(v + 5), tinyGet32(v + 1));
        top.target->entries.emplace_back(std::move(key), std::move(val));
        top.cur = addWrap(top.cur, static_cast<long long>(need));
        return static_cast<long>(need);
      }
      case Value::LIST:
      case Value::MAP: {
        if (left < keyLen + 7) return 0;
        uint64_t whole = keyLen + 7 + uint64_t(tinyGet32(v + 1));
        if (!_fits(whole)) return _tooLarge(m_msg + whole);
        int level = top.level + 1;
        top.cur = addWrap(top.cur, static_cast<long long>(keyLen));
        top.target->entries.emplace_back(std::move(key), std::move(val));
        _push(&top.target->entries.back().second, v + 1, level);
        return static_cast<long>(keyLen + 7);
      }
      default:
        error = "value tag " + std::to_string(vt) + " after a map key";
        return -1;
    }
  }

  const unsigned char* m_b = nullptr;
  size_t m_n = 0;
  size_t m_pos = 0;  // bytes of the item walked so far
  uint64_t m_max;
  uint64_t m_msg = 0;  // bytes of the message so far
  std::vector<Frame> m_stack;
};

}  // namespace detail

using detail::Scanner;
using detail::Status;

void Tap::_scan() {
  while (!m_bFailed && m_plain.size() - m_nPos >= 5) {
    if (!m_scan) m_scan.reset(new Scanner(m_nMaxMessage));
    Scanner& s = *m_scan;
    Status st =
        s.run(reinterpret_cast<const unsigned char*>(m_plain.data()) + m_nPos, m_plain.size() - m_nPos);
    // Sync records are reported as they come, also from inside a message still open.
    const uint64_t base = m_nPlainDone;
    for (Event& e : s.syncs) {
      e.offset += base;
      m_sink(e);
    }
    s.syncs.clear();
    if (st == detail::NEED) break;
    if (st == detail::BAD) {
      _fail("the peer's reader refuses this stream: " + s.error);
      return;
    }
    if (!s.syncOnly) {
      Event e;
      e.kind = Event::MESSAGE;
      e.offset = base + s.end;
      e.size = s.end;
      e.syncsInside = s.syncsSeen;
      e.value = std::move(s.root);
      m_sink(e);
    }
    m_nPos += s.end;
    m_nPlainDone += s.end;
    m_scan.reset();
  }
  // Drop what was reported once it is a good part of the buffer.
  if (m_nPos > 65536 && m_nPos * 2 > m_plain.size()) {
    m_plain.erase(0, m_nPos);
    m_nPos = 0;
  }
}

}  // namespace wire
