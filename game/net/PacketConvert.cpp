// Packets to and from codec::SmartData (every received and sent message), and script
// numbers to packet numbers.
#include "net/PacketConvert.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "SmartData.h"

namespace {

// Fills to from from; true when converting to back gives exactly from again (no string
// cut at a zero byte, no empty container turned into none anywhere below).
bool toPacket(const codec::SmartData& from, PacketData& to);

}  // namespace

void SmartDataToPacketData(const codec::SmartData& from, PacketData& to) {
  switch (from.GetType()) {
    case codec::SmartData::SD_INT:
      to.setInt(from.Int());
      break;
    case codec::SmartData::SD_FLOAT:
      to.setFloat(from.Float());
      break;
    case codec::SmartData::SD_STRING: {
      const std::string& s = from.String();
      const void* zero = std::memchr(s.data(), 0, s.size());
      to.setString(s.data(),
                   zero ? static_cast<size_t>(static_cast<const char*>(zero) - s.data()) : s.size());
      break;
    }
    case codec::SmartData::SD_LIST: {
      const codec::SDList& src = from.List();
      PacketList* list = new PacketList();
      list->m_items.resize(src.size());
      bool exact = !src.empty();  // an empty list goes back as none
      for (size_t i = 0; i < src.size(); ++i) {
        exact &= toPacket(src[i], list->m_items[i]);
        list->m_nDepth = std::max(list->m_nDepth, 1 + list->m_items[i].depth());
      }
      if (exact) list->m_origin = from;
      to._install(list);
      break;
    }
    case codec::SmartData::SD_MAP: {
      const codec::SDMap& src = from.Map();
      PacketMap* map = new PacketMap();
      map->m_entries.resize(src.size());
      bool exact = !src.empty();
      size_t i = 0;
      // MapKey and packet keys share the order of integers and strings: the entries come
      // sorted already.
      for (const auto& kv : src) {
        PacketMap::Entry& e = map->m_entries[i++];
        if (kv.first.getType() == codec::KEY_INT)
          e.first.setInt(kv.first.asInt());
        else
          e.first.setString(kv.first.c_str(), static_cast<size_t>(kv.first.size()));
        exact &= toPacket(kv.second, e.second);
        map->m_nDepth = std::max(map->m_nDepth, 1 + e.second.depth());
      }
      if (exact) map->m_origin = from;
      to._install(map);
      break;
    }
    default:
      break;  // SD_NONE: to keeps what it held
  }
}

namespace {

bool toPacket(const codec::SmartData& from, PacketData& to) {
  SmartDataToPacketData(from, to);
  switch (from.GetType()) {
    case codec::SmartData::SD_STRING:
      return std::memchr(from.String().data(), 0, from.String().size()) == nullptr;
    case codec::SmartData::SD_LIST:
      return to.list()->origin().GetType() != codec::SmartData::SD_NONE;
    case codec::SmartData::SD_MAP:
      return to.map()->origin().GetType() != codec::SmartData::SD_NONE;
    default:
      return true;
  }
}

}  // namespace

codec::SmartData PacketDataToSmartData(const PacketData& from) {
  switch (from.getType()) {
    case PD_TYPE_INT:
      return codec::SmartData(from.getInt());
    case PD_TYPE_FLOAT:
      return codec::SmartData(from.getFloat());
    case PD_TYPE_STRING:
      return codec::SmartData(from.getString(), static_cast<unsigned>(from.getStringLength()));
    case PD_TYPE_LIST: {
      const PacketList* list = from.list();
      const PacketList::ItemList& items = list->items();
      if (items.empty()) return codec::SmartData();
      if (list->origin().GetType() != codec::SmartData::SD_NONE) return list->origin();
      codec::SDList out;
      out.reserve(items.size());
      for (const PacketData& e : items) out.push_back(PacketDataToSmartData(e));
      return codec::SmartData(std::move(out));
    }
    case PD_TYPE_MAP: {
      const PacketMap* map = from.map();
      const PacketMap::MapType& entries = map->entries();
      if (entries.empty()) return codec::SmartData();
      if (map->origin().GetType() != codec::SmartData::SD_NONE) return map->origin();
      codec::SDMap out;
      for (const auto& kv : entries) {
        // Entries come in packet-key order, which for integers and strings is MapKey's.
        if (kv.first.getType() == PD_TYPE_INT) {
          out.emplace_hint(out.end(), codec::MapKey(kv.first.getInt()), PacketDataToSmartData(kv.second));
        } else if (kv.first.getType() == PD_TYPE_STRING) {
          out.emplace_hint(
              out.end(),
              codec::MapKey(kv.first.getString(), static_cast<int>(kv.first.getStringLength()), false),
              PacketDataToSmartData(kv.second));
        } else {
          break;  // every later key is of another type too
        }
      }
      return codec::SmartData(std::move(out));
    }
    default:
      return codec::SmartData();
  }
}

int packetIntFromNumber(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);  // truncates toward zero
}

float packetFloatFromNumber(double v) {
  if (std::isnan(v) || std::fabs(v) <= static_cast<double>(FLT_MAX)) return static_cast<float>(v);
  // Beyond FLT_MAX: up to half a unit above it still rounds down to FLT_MAX.
  const double kHalfUlpAbove = 0x1.ffffffp+127;
  float mag = std::fabs(v) < kHalfUlpAbove ? FLT_MAX : INFINITY;
  return v < 0 ? -mag : mag;
}
