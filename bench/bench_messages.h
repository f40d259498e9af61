// The typical game messages the codec and libnet benchmarks measure: message i is a
// map of 8 fields mixing int and string keys and values; list100 holds 100 of them. The
// echo benchmarks send echoMessage: two integers and a string of incompressible bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SmartData.h"

namespace bench {

struct Field {
  bool intKey;
  int ikey;
  const char* skey;
  bool intVal;
  int ival;
  std::string sval;
};

inline std::vector<Field> fields(int i) {
  return {
      {true, 1, nullptr, true, 10001 + i, ""},    {true, 2, nullptr, false, 0, "player_" + std::to_string(i)},
      {true, 3, nullptr, true, -7 * i, ""},       {true, 4, nullptr, false, 0, "guild of the morning star"},
      {false, 0, "level", true, 40 + i % 20, ""}, {false, 0, "name", false, 0, "Aldric the Bold"},
      {false, 0, "gold", true, 987654 + i, ""},   {false, 0, "title", false, 0, "Keeper"},
  };
}

inline codec::SmartData map8(int i) {
  codec::SDMap m;
  for (const Field& f : fields(i)) {
    codec::SmartData v = f.intVal ? codec::SmartData(f.ival) : codec::SmartData(f.sval);
    if (f.intKey)
      m.emplace(codec::MapKey(f.ikey), v);
    else
      m.emplace(codec::MapKey(f.skey), v);
  }
  return codec::SmartData(std::move(m));
}

inline codec::SmartData list100() {
  codec::SDList l;
  for (int i = 0; i < 100; ++i) l.push_back(map8(i));
  return codec::SmartData(std::move(l));
}

// {1: 0, 2: seq, 3: payload} packed to `bytes` bytes; the payload comes from the xorshift
// state `x`, which carries on into the next message.
inline codec::SmartData echoMessage(int seq, size_t bytes, uint32_t& x) {
  std::string payload(bytes - 37, '\0');
  for (char& c : payload) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  codec::SDMap m;
  m[codec::MapKey(1)] = codec::SmartData(0);
  m[codec::MapKey(2)] = codec::SmartData(seq);
  m[codec::MapKey(3)] = codec::SmartData(payload);
  return codec::SmartData(m);
}

}  // namespace bench
