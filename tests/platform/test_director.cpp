// Director, scheduler, reference counting with the autorelease pool, keypad, notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/director.h"
#include "platform/format_string.h"
#include "platform/ref.h"

using namespace platform;

namespace {
// Drives frames by hand, either whole ones through mainLoop or the scheduler alone through update,
// and checks what each one left behind. Object lifetime is watched from outside: a counter owned
// by the test goes up in the Tracked constructor and down in its destructor, so the counter has to
// outlive the object. The director and the notification center are singletons dropped after each
// test, while the audio engine is not, so its test ends it itself.
struct Tracked : Ref {
  explicit Tracked(int* alive) : m_alive(alive) { ++*m_alive; }
  ~Tracked() override { --*m_alive; }
  int* m_alive;
};

// Being a Ref as well as a delegate lets a test read how many owners it has while the dispatcher
// holds it.
struct Keys : Ref, KeypadDelegate {
  int back = 0, menu = 0;
  void keyBackClicked() override { ++back; }
  void keyMenuClicked() override { ++menu; }
};

class DirectorTest : public ::testing::Test {
 protected:
  // Also runs after a failed test. The next getInstance() then starts from nothing, which the
  // total of 2 frames in the pause test relies on.
  void TearDown() override {
    Director::destroyInstance();
    NotificationCenter::destroyInstance();
  }
};
}  // namespace

TEST_F(DirectorTest, AutoreleasedObjectLivesUntilTheEndOfTheFrame) {
  int alive = 0;
  Tracked* kept = new Tracked(&alive);
  // Hands the reference from new to the pool. With the retain below the count is 2, and the end of
  // the frame takes it to 1.
  kept->autorelease();
  kept->retain();  // someone keeps it
  (new Tracked(&alive))->autorelease();
  EXPECT_EQ(alive, 2);
  Director::getInstance()->mainLoop(1 / 60.f);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(kept->getReferenceCount(), 1u);
  kept->release();
  EXPECT_EQ(alive, 0);
}

TEST_F(DirectorTest, SchedulerRunsByPriorityThenInsertionOrder) {
  Scheduler* s = Director::getInstance()->getScheduler();
  std::vector<std::string> calls;
  // Only the addresses matter, as keys for the scheduler; the values are never read.
  int a, b, c, d;
  s->scheduleUpdate(&a, 5, [&](float) { calls.push_back("a5"); });
  s->scheduleUpdate(&b, -1, [&](float) { calls.push_back("b-1"); });
  s->scheduleUpdate(&c, 5, [&](float) { calls.push_back("c5"); });
  s->scheduleUpdate(&d, 0,
                    [&](float dt) { calls.push_back("d0:" + std::to_string(static_cast<int>(dt * 1000))); });
  // Lower numbers run first: -1, 0, then the two at 5 in the order they were added. The 0.5 s step
  // arrives unchanged, hence 500.
  s->update(0.5f);
  EXPECT_EQ(calls, (std::vector<std::string>{"b-1", "d0:500", "a5", "c5"}));
  EXPECT_TRUE(s->isScheduled(&a));
  s->unscheduleUpdate(&a);
  EXPECT_FALSE(s->isScheduled(&a));
}

TEST_F(DirectorTest, SchedulerSurvivesChangesFromInsideACallback) {
  Scheduler* s = Director::getInstance()->getScheduler();
  std::vector<std::string> calls;
  int a, b, c;
  s->scheduleUpdate(&a, 0, [&](float) {
    calls.push_back("a");
    s->unscheduleUpdate(&a);                                         // itself
    s->unscheduleUpdate(&b);                                         // a later one in this frame
    s->scheduleUpdate(&c, 0, [&](float) { calls.push_back("c"); });  // starts next frame
  });
  // Priority 1 puts b after a in the same update, so its absence below shows that a removal takes
  // effect at once, even for a callback still due.
  s->scheduleUpdate(&b, 1, [&](float) { calls.push_back("b"); });
  s->update(0);
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
  s->update(0);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
}

TEST_F(DirectorTest, PausedDirectorSkipsTheSchedulerButStillDrainsAndCounts) {
  Director* dir = Director::getInstance();
  int ticks = 0, alive = 0, key;
  dir->getScheduler()->scheduleUpdate(&key, 0, [&](float) { ++ticks; });
  dir->pause();
  (new Tracked(&alive))->autorelease();
  // Pausing holds back only the scheduled callbacks: the pool is still emptied, so alive drops to
  // 0.
  dir->mainLoop(0.1f);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(alive, 0);
  dir->resume();
  dir->mainLoop(0.1f);
  EXPECT_EQ(ticks, 1);
  // The paused frame counts too.
  EXPECT_EQ(dir->getTotalFrames(), 2u);
}

TEST_F(DirectorTest, RecordsViewIntervalAndAnimation) {
  Director* dir = Director::getInstance();
  EXPECT_EQ(dir->getOpenGLView(), nullptr);
  EXPECT_EQ(dir->getWinSize().width, 0);
  GLView* view = GLView::shared();
  view->setFrameSize(800, 480);
  view->setDesignResolutionSize(1136, 640, kResolutionExactFit);
  dir->setOpenGLView(view);
  EXPECT_EQ(dir->getOpenGLView(), view);
  // The window size is the design resolution, not the 800 x 480 frame.
  EXPECT_EQ(dir->getWinSize().width, 1136);
  EXPECT_EQ(dir->getWinSize().height, 640);
  EXPECT_EQ(view->getFrameSize().width, 800);
  EXPECT_EQ(view->getResolutionPolicy(), 0);
  dir->setAnimationInterval(1.0 / 60);
  // Exact equality holds only while the interval is kept as a double; a float on the way would
  // change the digits.
  EXPECT_EQ(dir->getAnimationInterval(), 0.016666666666666666);
  EXPECT_TRUE(dir->isAnimating());
  dir->stopAnimation();
  EXPECT_FALSE(dir->isAnimating());
  dir->startAnimation();
  EXPECT_TRUE(dir->isAnimating());
}

TEST_F(DirectorTest, KeypadKeepsItsDelegatesAlive) {
  KeypadDispatcher* kp = Director::getInstance()->getKeypadDispatcher();
  Keys* k = new Keys();
  k->autorelease();
  kp->addDelegate(k);
  kp->addDelegate(k);                    // once only
  Director::getInstance()->mainLoop(0);  // the pool's reference goes
  // One from new, one from the dispatcher, none for the repeated add, less the pool's: 1.
  EXPECT_EQ(k->getReferenceCount(), 1u);
  kp->dispatchBack();
  kp->dispatchMenu();
  kp->dispatchMenu();
  EXPECT_EQ(k->back, 1);
  EXPECT_EQ(k->menu, 2);
  EXPECT_EQ(kp->delegateCount(), 1u);
  // Without this reference the removal would free k, and reading its count afterwards would touch
  // a dead object.
  k->retain();
  kp->removeDelegate(k);
  EXPECT_EQ(k->getReferenceCount(), 1u);
  k->release();
}

TEST_F(DirectorTest, NotificationsReachTheirObserversOnly) {
  NotificationCenter* nc = NotificationCenter::getInstance();
  int fg = 0, other = 0, t1, t2;
  nc->addObserver(&t1, "event_come_to_foreground", [&] { ++fg; });
  nc->addObserver(&t2, "something_else", [&] { ++other; });
  nc->postNotification("event_come_to_foreground");
  EXPECT_EQ(fg, 1);
  EXPECT_EQ(other, 0);
  nc->removeObserver(&t1, "event_come_to_foreground");
  nc->postNotification("event_come_to_foreground");
  EXPECT_EQ(fg, 1);
  // Posts are recorded whether or not an observer is left, so the second one counts.
  EXPECT_EQ(nc->postedNames().size(), 2u);
}

TEST_F(DirectorTest, AudioRecordsPausesAndShutdown) {
  AudioEngine::getInstance()->pauseAllEffects();
  AudioEngine::getInstance()->resumeAllEffects();
  AudioEngine::getInstance()->resumeAllEffects();
  EXPECT_EQ(AudioEngine::getInstance()->pausedCount(), 1u);
  EXPECT_EQ(AudioEngine::getInstance()->resumedCount(), 2u);
  // The count outlives the engine it ends, so it is compared with its value before and not with a
  // fixed number.
  unsigned ends = AudioEngine::endCount();
  AudioEngine::end();
  EXPECT_EQ(AudioEngine::endCount(), ends + 1);
  EXPECT_EQ(AudioEngine::getInstance()->pausedCount(), 0u);  // a fresh one
  AudioEngine::end();
}

TEST_F(DirectorTest, FormattedStringsAreAutoreleasedObjects) {
  String* s = String::createWithFormat("%s-%d-%.1f", "v", 42, 1.5);
  EXPECT_STREQ(s->getCString(), "v-42-1.5");
  std::string big(5000, 'x');
  String* t = String::createWithFormat("<%s>", big.c_str());
  EXPECT_EQ(t->length(), 5002u);
  t->retain();
  // The pool's references go here, so s must not be used after this line.
  Director::getInstance()->mainLoop(0);  // s goes, t is kept
  EXPECT_EQ(t->getReferenceCount(), 1u);
  t->release();
}
