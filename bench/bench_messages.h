// The typical game messages the codec and libnet benchmarks measure: message i is a
// map of 8 fields mixing int and string keys and values; list100 holds 100 of them.
#pragma once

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

}  // namespace bench
