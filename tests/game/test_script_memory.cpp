// The collector sees the native memory of script-owned objects: a script that receives a
// large map every frame and never collects by hand stays within a small, flat bound.
#include <gtest/gtest.h>

#include <algorithm>

#include "packet_soak.h"
#include "platform/script_objects.h"

namespace {

// Largest native bytes held by script objects over frames [from, to).
size_t peakOver(soak::Soak& s, int frames) {
  size_t peak = 0;
  for (int i = 0; i < frames; ++i) {
    s.frame();
    peak = std::max(peak, platform::script::ownedBytes());
  }
  return peak;
}

TEST(ScriptMemory, APacketSoakStaysFlatWithoutCollectingByHand) {
  soak::Soak s;
  ASSERT_TRUE(s.ok());
  // Each frame leaves about 25 KB of packets to the collector (the delivered one and its
  // copy); blind to them, it lets thousands of frames pile up between its cycles.
  size_t early = peakOver(s, 1000);
  size_t late = peakOver(s, 3000);
  EXPECT_EQ(s.soaked(), 4000 * 200.0);  // the handler ran every frame
  EXPECT_LT(late, 4u << 20) << "native bytes held by the script's objects";
  EXPECT_LT(late, 2 * early + (256u << 10)) << "still growing after 4000 frames";
}

TEST(ScriptMemory, OwnedBytesReturnToZeroWhenTheScriptLetsGo) {
  size_t before = platform::script::ownedBytes();
  {
    soak::Soak s;
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < 10; ++i) s.frame();
    EXPECT_GT(platform::script::ownedBytes(), before);
  }
  // Closing the state collects everything; each object is freed and forgotten once.
  EXPECT_EQ(platform::script::ownedBytes(), before);
  EXPECT_EQ(platform::script::ownedCount(), 0u);
}

}  // namespace
