// Fuzz target: handshake packets from the network, through both Unpack forms.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/Buffer.h"
#include "handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codec::HandShake a, b;
  service::CBuffer in;
  in.Add(data, size);
  int ra = a.Unpack(&in);
  int rb = b.Unpack(reinterpret_cast<const char*>(data), static_cast<int>(size > 1000 ? 1000 : size));
  if (ra != rb || in.GetLength() != size) std::abort();
  if (ra == 81) {
    // What passed the check re-encodes to the same bytes.
    unsigned char wire[81];
    codec::HandShake::Encode(a.GetPack(), wire);
    if (std::memcmp(wire, data, 81) != 0) std::abort();
    (void)a.is_valid();
  } else if (ra != 0 && ra != -1) {
    std::abort();
  }
  a.Clear();
  if (a.is_valid()) std::abort();
  return 0;
}
