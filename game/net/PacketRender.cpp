// The diagnostic text renderings of packets and SmartData.
#include "net/PacketRender.h"

#include <cstdarg>
#include <cstdio>

#include "SmartData.h"

namespace {

// Turns a packet or a SmartData value into readable text by walking it recursively and appending
// to one output string. Both public functions start with an empty string and pass it down, so
// nested values add to the same buffer instead of building pieces to join. Numbers go through a
// small printf-style helper, while strings are appended without quotes or escapes. The text is
// therefore one-way: the integer 5 and the string 5 read the same.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // n leaves out the terminating zero, so 63 characters still fit and 64 take the slow path. The
  // longest float in %.2f needs 43, so the numbers printed here stay in buf.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up ap, so the arguments must be started again for the second pass.
  va_start(ap, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  out.append(big.data(), static_cast<size_t>(n));
}

void renderPacket(const PacketData& p, std::string& out) {
  switch (p.getType()) {
    case PD_TYPE_INT:
      appendf(out, "%d", p.getInt());
      break;
    case PD_TYPE_FLOAT:
      appendf(out, "%.2f", static_cast<double>(p.getFloat()));
      break;
    case PD_TYPE_STRING:
      // Stops at the first zero byte, as getString() gives a bare pointer without a length.
      out.append(p.getString());
      break;
    case PD_TYPE_LIST: {
      out.push_back('[');
      bool firstItem = true;
      for (const PacketData& e : p.list()->items()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        renderPacket(e, out);
      }
      out.push_back(']');
      break;
    }
    case PD_TYPE_MAP: {
      out.push_back('{');
      bool firstItem = true;
      for (const auto& kv : p.map()->entries()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        const PacketData& k = kv.first;
        switch (k.getType()) {
          case PD_TYPE_INT:
            appendf(out, "%d", k.getInt());
            break;
          case PD_TYPE_FLOAT:
            appendf(out, "%.2f", static_cast<double>(k.getFloat()));
            break;
          case PD_TYPE_STRING:
            out.append(k.getString());
            break;
          default:
            out.append("nil");
            break;
        }
        out.push_back(':');
        renderPacket(kv.second, out);
      }
      out.push_back('}');
      break;
    }
    default:
      out.append("nil");
      break;
  }
}

void renderSmartData(const codec::SmartData& v, std::string& out) {
  switch (v.GetType()) {
    case codec::SmartData::SD_INT:
      appendf(out, "%d", v.Int());
      break;
    case codec::SmartData::SD_FLOAT:
      appendf(out, "%.2f", static_cast<double>(v.Float()));
      break;
    case codec::SmartData::SD_STRING:
      out.append(v.String());
      break;
    case codec::SmartData::SD_LIST: {
      // Elements get commas but no brackets here: a list of 1 and 2 gives 1,2 where renderPacket
      // gives [1,2].
      bool firstItem = true;
      for (const codec::SmartData& e : v.List()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        renderSmartData(e, out);
      }
      break;
    }
    case codec::SmartData::SD_MAP: {
      out.push_back('{');
      bool firstItem = true;
      for (const auto& kv : v.Map()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        // A key that is not an integer is taken as text and appended by its length, so zero bytes
        // in it are kept.
        if (kv.first.getType() == codec::KEY_INT)
          appendf(out, "%d", kv.first.asInt());
        else
          out.append(kv.first.c_str(), static_cast<size_t>(kv.first.size()));
        out.push_back(':');
        renderSmartData(kv.second, out);
      }
      out.push_back('}');
      break;
    }
    default:
      out.append("nil");
      break;
  }
}

}  // namespace

std::string printPacketData(const PacketData& packet) {
  std::string out;
  renderPacket(packet, out);
  return out;
}

std::string printSmartDataLog(const codec::SmartData& value) {
  std::string out;
  renderSmartData(value, out);
  return out;
}
