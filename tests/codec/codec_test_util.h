// Helpers of the codec tests: hex bytes, a transform stage fed from a string, and an
// event recorder that stands at either end of the codec (as the parser's decoder, or as
// the walker's codec).
#pragma once
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "SmartData.h"
#include "base/Buffer.h"
#include "codec.h"
#include "datactrl.h"

namespace codectest {

// A real transform stage fed from a string (a peer stage's packed stream), counting its
// reads and the most decoded bytes it ever left waiting in the parser's buffer.
class StringStage : public codec::DataCtrller {
 public:
  std::string in;
  size_t peak = 0;
  int reads = 0;
  size_t ReadData(service::CBuffer* dst) override {
    ++reads;
    if (in.empty()) return 0;
    size_t left = in.size();
    const size_t before = dst->GetLength();
    size_t r = _UnpackData(in.data(), left, dst);
    if (r != dst->GetLength() - before) return 0;
    in.erase(0, in.size() - left);
    peak = std::max(peak, dst->GetLength());
    return r;
  }
  size_t WriteData(service::CBuffer* b) override { return b->GetLength(); }
};

inline std::string bytes(const char* hex) {
  std::string out;
  int hi = -1;
  for (const char* p = hex; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9')
      v = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      v = *p - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const void* data, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", static_cast<const unsigned char*>(data)[i]);
    out += b;
  }
  return out;
}
inline std::string hex(const std::string& s) {
  return hex(s.data(), s.size());
}
inline std::string hex(const service::CBuffer& b) {
  return hex(static_cast<const unsigned char*>(b), b.GetLength());
}
inline std::string str(const service::CBuffer& b) {
  return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(b)), b.GetLength());
}

inline std::string keyText(const codec::MapKey& k) {
  if (k.getType() == codec::KEY_INT) return std::to_string(k.asInt());
  return "'" + std::string(k.c_str(), k.size()) + "'";
}

// Records every event as one line of text.
class EventLog : public codec::Decoder, public codec::CodecBase {
 public:
  std::vector<std::string> events;
  int result = 0;       // what each event returns
  std::string rawData;  // pushRawData
  bool ready = true;    // Begin()
  int begun = 0, ended = 0;

  int rec(const std::string& e) {
    events.push_back(e);
    return result;
  }
  int addIntToList(const int& v) override { return rec("addIntToList(" + std::to_string(v) + ")"); }
  int addFloatToList(const float& v) override { return rec("addFloatToList(" + fl(v) + ")"); }
  int addListToList() override { return rec("addListToList"); }
  int addMapToList() override { return rec("addMapToList"); }
  int addStringToList(const char* d, int n) override {
    return rec("addStringToList('" + std::string(d, n) + "')");
  }
  int addStringToMap(const codec::MapKey& k, const char* d, int n) override {
    return rec("addStringToMap(" + keyText(k) + ",'" + std::string(d, n) + "')");
  }
  int addIntToMap(const codec::MapKey& k, const int& v) override {
    return rec("addIntToMap(" + keyText(k) + "," + std::to_string(v) + ")");
  }
  int addFloatToMap(const codec::MapKey& k, const float& v) override {
    return rec("addFloatToMap(" + keyText(k) + "," + fl(v) + ")");
  }
  int addListToMap(const codec::MapKey& k) override { return rec("addListToMap(" + keyText(k) + ")"); }
  int addMapToMap(const codec::MapKey& k) override { return rec("addMapToMap(" + keyText(k) + ")"); }
  int beginWithList() override { return rec("beginWithList"); }
  int beginWithMap() override { return rec("beginWithMap"); }
  int endList() override { return rec("endList"); }
  int endMap() override { return rec("endMap"); }
  // Decoder
  bool Begin() override {
    ++begun;
    return ready;
  }
  void End() override { ++ended; }
  // CodecBase (the walker only uses pushRawData)
  bool Init(codec::Decoder*, codec::DataCtrller*) override { return true; }
  int Poll() override { return 0; }
  int pushRawData(const char* d, int n) override {
    rawData.assign(d, n);
    events.push_back("pushRawData");
    return n;
  }
  int ticktock() override { return 0; }
  long long last_sync() override { return 0; }

  static std::string fl(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
  }
};

}  // namespace codectest
