// The per-poll budget: one Poll parses at most so many decoded bytes and messages
// (sync records included); what is left, decoded or not, comes with the next Polls,
// in order, and the events are exactly those of one unbounded Poll.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec_cook.h"
#include "codec_test_util.h"
#include "codecs/tiny_codec.h"
#include "datactrl.h"

using codec::tiny::TinyCodec;
using codectest::bytes;
using codectest::EventLog;
using Stage = codectest::StringStage;
using service::CBuffer;

namespace {

const std::string kEmptyList = bytes("04 00 00 00 00 00 00");
const std::string kSync =
    bytes("F1 12 00 00 00 01 09 00 00 00 E8 03 00 00 00 00 00 00");  // a reply: no answer
// 30 bytes: {1: 5, "a": "xy"}.
const std::string kMap =
    bytes("05 17 00 00 00 02 00 01 01 00 00 00 01 05 00 00 00 03 01 00 00 00 61 03 02 00 00 00 78 79");

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Rig {
  EventLog log;
  codec::CodecCook::FakeDataCtrl ctrl;
  CBuffer in, out;
  TinyCodec codec;
  Rig(size_t bytes, size_t messages) {
    ctrl.SetInput(&in);
    ctrl.SetOutput(&out);
    EXPECT_TRUE(ctrl.Init(0, 0));
    codec.SetPollBudget(bytes, messages);
    EXPECT_TRUE(codec.Init(&log, &ctrl));
  }
};

}  // namespace

TEST(PollBudget, UnboundedByDefault) {
  Rig r(0, 0);
  EXPECT_EQ(0u, r.codec.GetPollBytes());
  EXPECT_EQ(0u, r.codec.GetPollMessages());
  std::string wire = times(kEmptyList, 5000);
  r.in.Add(wire.data(), wire.size());
  EXPECT_EQ(static_cast<int>(wire.size()), r.codec.Poll());
  EXPECT_FALSE(r.codec.PollPending());
  EXPECT_EQ(10000u, r.log.events.size());
}

// What successive Polls return, and whether each leaves work for the next.
TEST(PollBudget, SuccessivePolls) {
  struct Case {
    const char* what;
    size_t bytes, messages;
    std::string wire;
    std::vector<int> results;  // one per Poll, then a last one that returns 0
    std::vector<bool> pending;
  } cases[] = {
      {"3 messages a poll, 10 sent", 0, 3, times(kEmptyList, 10), {21, 21, 21, 7}, {true, true, true, false}},
      {"the budget used up exactly by the last message",
       0,
       5,
       times(kEmptyList, 10),
       {35, 35},
       {true, false}},
      {"sync records count as messages", 0, 2, kSync + kSync + kSync + kEmptyList, {36, 25}, {true, false}},
      {"10 bytes a poll: the item that reaches it ends the poll",
       10,
       0,
       times(kMap, 2),
       {17, 13, 17, 13},
       {true, true, true, false}},
      {"an item larger than the budget is not split",
       10,
       0,
       bytes("04 69 00 00 00 01 00 03 64 00 00 00") + std::string(100, 'A') + kEmptyList,
       {112, 7},
       {true, false}},
      {"both bounds: the first reached counts",
       40,
       2,
       times(kEmptyList, 3) + times(kMap, 2),
       {14, 37, 30},
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig once(0, 0);
    once.in.Add(c.wire.data(), c.wire.size());
    ASSERT_EQ(static_cast<int>(c.wire.size()), once.codec.Poll());

    Rig r(c.bytes, c.messages);
    r.in.Add(c.wire.data(), c.wire.size());
    std::vector<int> got;
    std::vector<bool> pending;
    for (int i = 0; i < 20; ++i) {
      int n = r.codec.Poll();
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.push_back(n);
      pending.push_back(r.codec.PollPending());
    }
    EXPECT_EQ(c.results, got);
    EXPECT_EQ(c.pending, pending);
    EXPECT_FALSE(r.codec.PollPending());
    EXPECT_EQ(once.log.events, r.log.events);
  }
}

// A message stopped half way keeps its open containers for the next Poll.
TEST(PollBudget, StopsInsideAMessage) {
  Rig r(10, 0);
  r.in.Add(kMap.data(), kMap.size());
  EXPECT_EQ(17, r.codec.Poll());
  EXPECT_EQ((std::vector<std::string>{"beginWithMap", "addIntToMap(1,5)"}), r.log.events);
  EXPECT_EQ(1u, r.codec.parse_depth());
  EXPECT_EQ(13, r.codec.Poll());
  EXPECT_EQ(4u, r.log.events.size());
  EXPECT_EQ(0u, r.codec.parse_depth());
}

// A bomb of 200,000 small messages (1.4 MB inflated from a few KiB), compressed (and
// encrypted) by a real peer stage: with a budget of 1000 messages a Poll, every Poll
// hands on at most 1000, the stage never holds more than the bound decoded, and the
// whole stream comes out exactly as one unbounded Poll gives it.
TEST(PollBudget, FloodThroughARealStageComesOutWholeAndInOrder) {
  std::mt19937 rng(7);
  std::string plain;
  for (int i = 0; i < 200; ++i) {
    // A numbered list, then empty lists.
    std::string one = bytes("04 05 00 00 00 01 00 01") + std::string(4, '\0');
    for (int b = 0; b < 4; ++b) one[8 + b] = static_cast<char>((i >> (8 * b)) & 0xFF);
    plain += one + times(kEmptyList, 999 + static_cast<int>(rng() % 3));
  }
  const size_t kBound = 64 * 1024;
  for (bool crypt : {false, true}) {
    SCOPED_TRACE(crypt ? "compressed and encrypted" : "compressed");
    std::vector<std::vector<std::string>> runs;
    for (size_t budget : {size_t(0), size_t(1000)}) {
      Stage stage, peer;
      ASSERT_TRUE(stage.Init(255, crypt ? 255 : 0) && stage.Begin());
      ASSERT_TRUE(peer.Init(255, crypt ? 255 : 0) && peer.Begin());
      CBuffer wire;
      size_t len = plain.size();
      ASSERT_EQ(0, peer._PackData(plain.data(), len, &wire));
      ASSERT_LT(wire.GetLength(), plain.size() / 50);
      stage.in = codectest::str(wire);
      EventLog log;
      TinyCodec c;
      c.SetMaxMessage(kBound);
      c.SetPollBudget(0, budget);
      ASSERT_TRUE(c.Init(&log, &stage));
      long long total = 0;
      int polls = 0;
      for (;;) {
        const size_t before = log.events.size();
        int n = c.Poll();
        ASSERT_GE(n, 0);
        total += n;
        ++polls;
        if (budget) {
          // Two events per empty list, three for a numbered one.
          EXPECT_LE(log.events.size() - before, 3 * budget);
        }
        if (!c.PollPending()) break;
        ASSERT_LT(polls, 100000);
      }
      EXPECT_EQ(static_cast<long long>(plain.size()), total);
      EXPECT_TRUE(stage.in.empty());
      EXPECT_LE(stage.peak, kBound + TinyCodec::kReadAhead + 10240 + 4096);
      if (budget) {
        EXPECT_GE(polls, 200);
      }
      runs.push_back(std::move(log.events));
    }
    EXPECT_EQ(runs[0].size(), runs[1].size());
    EXPECT_TRUE(runs[0] == runs[1]);
  }
}
