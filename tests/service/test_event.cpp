// The select dispatcher over real socket pairs.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/Event/LinuxSelectOP.h"
#include "platform/syslog.h"

using namespace service::network::event;

namespace {

const int kRegister = 27;  // read | write | persistent, as the client registers
const int kRemove = 127;

struct Call {
  int fd;
  char kind;  // 'r', 'w', 'e'
  int flags;
  void* arg;
  bool operator==(const Call& o) const {
    return fd == o.fd && kind == o.kind && flags == o.flags && arg == o.arg;
  }
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.fd << "," << c.kind << "," << c.flags << "}";
}

// Records every callback; by default reads what is waiting and has nothing to send.
struct Recorder : IEventListener {
  std::vector<Call> calls;
  std::map<int, std::function<int(int)>> onRead, onWrite;
  std::map<int, std::function<void(int)>> onError;

  int DoRead(int fd, void* arg) override {
    calls.push_back({fd, 'r', 0, arg});
    if (onRead.count(fd)) return onRead[fd](fd);
    char buf[256];
    return static_cast<int>(::read(fd, buf, sizeof(buf)));
  }
  int DoWrite(int fd, void* arg) override {
    calls.push_back({fd, 'w', 0, arg});
    if (onWrite.count(fd)) return onWrite[fd](fd);
    return -2;
  }
  void DoError(int fd, void* arg, int flags) override {
    calls.push_back({fd, 'e', flags, arg});
    if (onError.count(fd)) onError[fd](fd);
  }
  std::string kinds(int fd) const {
    std::string s;
    for (const Call& c : calls)
      if (c.fd == fd) s += c.kind;
    return s;
  }
};

// One end watched by the dispatcher, the other end is the test's.
struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int mine() const { return fd[0]; }
  int peer() const { return fd[1]; }
  void feed(const char* s = "data") { ASSERT_GT(::write(fd[1], s, strlen(s)), 0); }
  int fd[2];
};

struct Dispatcher : ::testing::Test {
  void SetUp() override {
    op = static_cast<SelectEventOP*>(CreateEventOP("select"));
    ASSERT_NE(op, nullptr);
  }
  void TearDown() override { DestroyEventOP(op); }
  int pass() {
    timeval tv{0, 0};
    return op->dispatch(&tv);
  }
  void watch(int fd, int events, IEventListener* l, void* arg = nullptr) {
    ASSERT_EQ(op->insert(stEvArg(fd, events, arg)), 0);
    op->addEventListener(fd, l);
  }
  SelectEventOP* op = nullptr;
  Recorder rec;
};

int fail_with(int err, int result) {
  errno = err;
  return result;
}

}  // namespace

TEST(EventFactory, ByName) {
  for (const char* name : {"epoll", "poll", "", "SELECT"}) EXPECT_EQ(CreateEventOP(name), nullptr) << name;
  EXPECT_EQ(CreateEventOP(nullptr), nullptr);
  IEventOP* op = CreateEventOP("select");
  ASSERT_NE(op, nullptr);
  timeval tv{0, 0};
  EXPECT_EQ(op->dispatch(&tv), 1);  // ready for use: nothing registered, nothing ready
  DestroyEventOP(op);
  DestroyEventOP(nullptr);
}

TEST_F(Dispatcher, PersistentReadAndWriteSurviveThePass) {
  Pair p;
  int tag = 0;
  watch(p.mine(), kRegister, &rec, &tag);
  p.feed();
  EXPECT_EQ(pass(), 0);
  std::vector<Call> want = {{p.mine(), 'r', 0, &tag}, {p.mine(), 'w', 0, &tag}};
  EXPECT_EQ(rec.calls, want);
  ASSERT_NE(op->find(p.mine()), nullptr);
  EXPECT_EQ(op->find(p.mine())->m_nState, 0);
  // Writable only now: the next pass calls DoWrite alone.
  rec.calls.clear();
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(p.mine()), "w");
}

TEST_F(Dispatcher, NothingReadyReturnsOneWithoutCalls) {
  Pair p;
  watch(p.mine(), EVENT_READ | EVENT_PERSIST, &rec);
  EXPECT_EQ(pass(), 1);
  EXPECT_TRUE(rec.calls.empty());
  p.feed();
  EXPECT_EQ(op->dispatch(nullptr), 0);  // blocks only until something is ready
  EXPECT_EQ(rec.kinds(p.mine()), "r");
}

TEST_F(Dispatcher, CallersTimeOutIsLeftAsGiven) {
  // A caller may pass the same time-out to every pass.
  Pair p;
  watch(p.mine(), EVENT_READ | EVENT_PERSIST, &rec);
  timeval tv{0, 20000};
  EXPECT_EQ(op->dispatch(&tv), 1);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 20000);
}

TEST_F(Dispatcher, OneShotRegistrationsGoAfterOneDelivery) {
  Pair rd, wr;
  watch(rd.mine(), EVENT_READ, &rec);
  watch(wr.mine(), EVENT_WRITE, &rec);
  rd.feed();
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(rd.mine()), "r");
  EXPECT_EQ(rec.kinds(wr.mine()), "w");
  EXPECT_EQ(op->find(rd.mine()), nullptr);
  EXPECT_EQ(op->find(wr.mine()), nullptr);
  rd.feed();
  rec.calls.clear();
  EXPECT_EQ(pass(), 1);  // out of the sets: never reported again
  EXPECT_TRUE(rec.calls.empty());
  // Registered again, each gets one more delivery.
  watch(rd.mine(), EVENT_READ, &rec);
  watch(wr.mine(), EVENT_WRITE, &rec);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(rd.mine()), "r");
  EXPECT_EQ(rec.kinds(wr.mine()), "w");
}

TEST_F(Dispatcher, ReadResults) {
  struct Case {
    const char* what;
    int err, result;
    std::string kinds;  // callbacks seen in the pass
    int flags;          // of DoError
    const char* log;    // expected line, or null for none
  };
  const Case cases[] = {
      {"data", 0, 5, "rw", 0, nullptr},
      {"end of stream", 0, 0, "re", 4, " >>>>[net event]<on read> error:0"},
      {"error", ECONNRESET, -1, "re", 8, " >>>>[net event]<on read> error:-1"},
      {"would block", EAGAIN, -1, "r", 0, nullptr},
      {"interrupted", EINTR, -1, "r", 0, nullptr},
      {"other negative", EAGAIN, -3, "re", 0, " >>>>[net event]<on read> error:-3"},
  };
  for (const Case& c : cases) {
    Pair p;
    Recorder r;
    watch(p.mine(), kRegister, &r);
    r.onRead[p.mine()] = [&](int) { return fail_with(c.err, c.result); };
    r.onWrite[p.mine()] = [](int) { return 0; };
    p.feed();
    platform::LogCapture cap;
    EXPECT_EQ(pass(), 0) << c.what;
    EXPECT_EQ(r.kinds(p.mine()), c.kinds) << c.what;
    for (const Call& call : r.calls) {
      if (call.kind == 'e') {
        EXPECT_EQ(call.flags, c.flags) << c.what;
      }
    }
    if (c.log) {
      EXPECT_EQ(cap.texts(), std::vector<std::string>{c.log}) << c.what;
    } else {
      EXPECT_TRUE(cap.texts().empty()) << c.what;
    }
    // Persistent: the registration stays idle and is served again.
    ASSERT_NE(op->find(p.mine()), nullptr) << c.what;
    EXPECT_EQ(op->find(p.mine())->m_nState, 0) << c.what;
    op->del(stEvArg(p.mine(), kRemove));
    pass();
  }
}

TEST_F(Dispatcher, WriteResults) {
  struct Case {
    const char* what;
    int err, result;
    std::string kinds;
    int flags;
    const char* log;
  };
  const Case cases[] = {
      {"sent", 0, 12, "w", 0, nullptr},
      {"sent nothing", 0, 0, "w", 0, nullptr},
      {"nothing to send", 0, -2, "w", 0, nullptr},
      {"try later", EAGAIN, -1, "w", 0, nullptr},
      {"interrupted", EINTR, -1, "w", 0, nullptr},
      {"error", EPIPE, -1, "we", 8, " >>>>[net event]<on write> error:-1"},
      {"other negative", 0, -5, "we", 0, " >>>>[net event]<on write> error:-5"},
  };
  for (const Case& c : cases) {
    Pair p;
    Recorder r;
    watch(p.mine(), kRegister, &r);
    r.onWrite[p.mine()] = [&](int) { return fail_with(c.err, c.result); };
    platform::LogCapture cap;
    EXPECT_EQ(pass(), 0) << c.what;
    EXPECT_EQ(r.kinds(p.mine()), c.kinds) << c.what;
    for (const Call& call : r.calls) {
      if (call.kind == 'e') {
        EXPECT_EQ(call.flags, c.flags) << c.what;
      }
    }
    if (c.log) {
      EXPECT_EQ(cap.texts(), std::vector<std::string>{c.log}) << c.what;
    } else {
      EXPECT_TRUE(cap.texts().empty()) << c.what;
    }
    ASSERT_NE(op->find(p.mine()), nullptr) << c.what;
    op->del(stEvArg(p.mine(), kRemove));
    pass();
  }
}

TEST_F(Dispatcher, WouldBlockKeepsAOneShotRegistration) {
  Pair p;
  watch(p.mine(), EVENT_READ, &rec);
  rec.onRead[p.mine()] = [](int) { return fail_with(EAGAIN, -1); };
  p.feed();
  EXPECT_EQ(pass(), 0);
  ASSERT_NE(op->find(p.mine()), nullptr);  // no delivery happened
  rec.onRead.clear();
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(p.mine()), "rr");
  EXPECT_EQ(op->find(p.mine()), nullptr);
}

TEST_F(Dispatcher, ErrorListenerClosesAndRemoves) {
  // The usual reaction to DoError: remove the descriptor from inside the callback.
  Pair p;
  watch(p.mine(), kRegister, &rec);
  rec.onError[p.mine()] = [&](int fd) { op->del(stEvArg(fd, kRemove)); };
  ::close(p.fd[1]);
  p.fd[1] = -1;
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(p.mine()), "re");  // no write after the failed read
  EXPECT_EQ(rec.calls[1].flags, 4);
  EXPECT_EQ(op->find(p.mine()), nullptr);
  EXPECT_EQ(pass(), 1);
}

TEST_F(Dispatcher, Priorities) {
  op->setPriorities(10);
  Pair a, b, c;
  watch(a.mine(), kRegister, &rec);
  EXPECT_EQ(op->find(a.mine())->m_nPriority, 5);
  op->setPriority(a.mine(), 42);
  EXPECT_EQ(op->find(a.mine())->m_nPriority, 10);
  op->setPriority(a.mine(), -3);
  EXPECT_EQ(op->find(a.mine())->m_nPriority, 0);
  op->setPriority(9999, 1);  // unknown: nothing happens
  op->setPriorities(4);      // only later registrations see it
  EXPECT_EQ(op->find(a.mine())->m_nPriority, 0);
  watch(b.mine(), kRegister, &rec);
  EXPECT_EQ(op->find(b.mine())->m_nPriority, 2);

  // Descriptor order and priority order disagree: priority wins.
  watch(c.mine(), kRegister, &rec);
  int lo = std::min(b.mine(), c.mine()), hi = std::max(b.mine(), c.mine());
  op->del(stEvArg(a.mine(), kRemove));
  op->setPriority(lo, 1);
  op->setPriority(hi, 0);
  pass();
  rec.calls.clear();
  EXPECT_EQ(pass(), 0);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].fd, hi);
  EXPECT_EQ(rec.calls[1].fd, lo);
}

TEST_F(Dispatcher, RemovalFromAnotherCallbackIsDeferred) {
  Pair a, b;
  op->setPriorities(2);
  watch(a.mine(), kRegister, &rec);
  watch(b.mine(), kRegister, &rec);
  op->setPriority(a.mine(), 0);
  op->setPriority(b.mine(), 2);
  bool seen = false;
  rec.onRead[a.mine()] = [&](int fd) {
    op->del(stEvArg(b.mine(), kRemove));
    // Still in the table until the pass ends, marked removed.
    const __ev_item_* it = op->find(b.mine());
    seen = it != nullptr && (it->m_nState & EVSTATE_REMOVED);
    char buf[16];
    return static_cast<int>(::read(fd, buf, sizeof(buf)));
  };
  a.feed();
  b.feed();
  EXPECT_EQ(pass(), 0);
  EXPECT_TRUE(seen);
  EXPECT_EQ(rec.kinds(a.mine()), "rw");
  EXPECT_EQ(rec.kinds(b.mine()), "");  // skipped in the same pass
  EXPECT_EQ(op->find(b.mine()), nullptr);
  EXPECT_EQ(op->count(), 1u);
}

TEST_F(Dispatcher, SelfRemovalInReadSkipsTheWrite) {
  Pair p;
  watch(p.mine(), kRegister, &rec);
  rec.onRead[p.mine()] = [&](int fd) {
    op->del(stEvArg(fd, kRemove));
    return 1;
  };
  p.feed();
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(p.mine()), "r");
  EXPECT_EQ(op->find(p.mine()), nullptr);
}

TEST_F(Dispatcher, RegistrationsMadeDuringAPass) {
  Pair a, b;
  watch(a.mine(), kRegister, &rec);
  rec.onWrite[a.mine()] = [&](int) {
    if (!op->find(b.mine())) watch(b.mine(), kRegister, &rec);
    return -2;
  };
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(b.mine()), "");  // not part of the pass that made it
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(b.mine()), "w");
}

TEST_F(Dispatcher, DescriptorNumberReusedAfterRemoval) {
  // Closing a socket and opening the next one often yields the same number.
  Pair p;
  Recorder second;
  watch(p.mine(), kRegister, &rec);
  rec.onError[p.mine()] = [&](int fd) {
    op->del(stEvArg(fd, kRemove));
    watch(fd, kRegister, &second);  // "new" socket, same descriptor, same pass
  };
  rec.onRead[p.mine()] = [](int) { return 0; };
  p.feed();
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.kinds(p.mine()), "re");
  ASSERT_NE(op->find(p.mine()), nullptr);
  EXPECT_EQ(op->find(p.mine())->m_pListener, &second);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(second.kinds(p.mine()), "rw");

  // The same outside a pass: removed, then registered again before the next pass.
  op->del(stEvArg(p.mine(), kRemove));
  Recorder third;
  watch(p.mine(), EVENT_WRITE | EVENT_PERSIST, &third);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(third.kinds(p.mine()), "w");
  ASSERT_NE(op->find(p.mine()), nullptr);
  EXPECT_EQ(op->find(p.mine())->m_nEvents, EVENT_WRITE | EVENT_PERSIST);
}

TEST_F(Dispatcher, InsertAndDelArguments) {
  Pair p;
  EXPECT_EQ(op->insert(stEvArg(-1, kRegister)), -1);
  EXPECT_EQ(op->insert(stEvArg(FD_SETSIZE, kRegister)), -1);  // would write past the set
  EXPECT_EQ(op->insert(stEvArg(FD_SETSIZE + 500, kRegister)), -1);
  EXPECT_EQ(op->count(), 0u);
  EXPECT_EQ(op->del(stEvArg(-1, kRemove)), -1);
  EXPECT_EQ(op->del(stEvArg(p.mine(), kRemove)), 0);  // unknown descriptor

  // A later insert keeps the first registration's events and argument.
  int x, y;
  ASSERT_EQ(op->insert(stEvArg(p.mine(), EVENT_READ | EVENT_PERSIST, &x)), 0);
  ASSERT_EQ(op->insert(stEvArg(p.mine(), EVENT_WRITE, &y)), 0);
  const __ev_item_* it = op->find(p.mine());
  EXPECT_EQ(it->m_nEvents, EVENT_READ | EVENT_PERSIST);
  EXPECT_EQ(it->m_pArg, &x);
  op->addEventListener(p.mine(), &rec);
  EXPECT_EQ(pass(), 0);  // both sets hold it now
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].kind, 'w');
  EXPECT_EQ(rec.calls[0].arg, &x);

  // Dropping only the write interest keeps the registration.
  op->del(stEvArg(p.mine(), EVENT_WRITE));
  rec.calls.clear();
  EXPECT_EQ(pass(), 1);
  EXPECT_NE(op->find(p.mine()), nullptr);
}

TEST_F(Dispatcher, Listeners) {
  Pair p;
  watch(p.mine(), kRegister, &rec);
  op->addEventListener(12345, &rec);  // unknown: nothing happens
  EXPECT_EQ(op->find(12345), nullptr);
  op->delEventListener(p.mine());
  EXPECT_EQ(op->find(p.mine())->m_pListener, nullptr);
  EXPECT_EQ(pass(), 0);  // ready, no one to tell, stays registered
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_NE(op->find(p.mine()), nullptr);

  op->addEventListener(p.mine(), &rec);
  op->clearListeners();
  EXPECT_EQ(op->find(p.mine())->m_pListener, nullptr);

  // A one-shot registration without a listener goes after its event all the same.
  Pair q;
  ASSERT_EQ(op->insert(stEvArg(q.mine(), EVENT_WRITE)), 0);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(op->find(q.mine()), nullptr);

  op->addEventListener(p.mine(), &rec);
  EXPECT_EQ(op->destroy(), 0);
  EXPECT_EQ(op->find(p.mine())->m_pListener, nullptr);
  EXPECT_EQ(pass(), 1);  // the sets are empty after destroy
}

TEST_F(Dispatcher, SelectFailureLeavesRegistrationsAlone) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  watch(sp[0], kRegister, &rec);
  ::close(sp[0]);  // closed behind the dispatcher's back
  ::close(sp[1]);
  EXPECT_EQ(pass(), -1);
  EXPECT_TRUE(rec.calls.empty());
  ASSERT_NE(op->find(sp[0]), nullptr);
  EXPECT_EQ(op->find(sp[0])->m_nState, 0);
  op->del(stEvArg(sp[0], kRemove));
  EXPECT_EQ(pass(), 1);
}

TEST(EventFactory, BothSpellings) {
  // Exported at global scope and visible in the dispatcher's namespace.
  IEventOP* a = ::CreateEventOP("select");
  IEventOP* b = service::network::event::CreateEventOP("select");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  ::DestroyEventOP(a);
  service::network::event::DestroyEventOP(b);
}
