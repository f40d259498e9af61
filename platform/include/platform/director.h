// Director, GL view record, keypad dispatcher, scheduler: the engine's frame loop without drawing.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/ref.h"

namespace platform {

struct Size {
  float width = 0, height = 0;
};

enum ResolutionPolicy { kResolutionExactFit = 0, kResolutionNoBorder = 1, kResolutionShowAll = 2 };

class GLView : public Ref {
 public:
  static GLView* shared();  // the one GL view of the surface
  void setFrameSize(float w, float h);
  Size getFrameSize() const;
  void setDesignResolutionSize(float w, float h, int policy);
  Size getDesignResolutionSize() const;
  int getResolutionPolicy() const;

 private:
  GLView() = default;
  Size m_frame;
  Size m_design;
  int m_policy = kResolutionExactFit;
};

class KeypadDelegate {
 public:
  virtual ~KeypadDelegate() = default;
  virtual void keyBackClicked() {}
  virtual void keyMenuClicked() {}
};

class KeypadDispatcher {
 public:
  void addDelegate(KeypadDelegate* d);  // a Ref delegate is retained
  void removeDelegate(KeypadDelegate* d);
  void dispatchBack();
  void dispatchMenu();
  size_t delegateCount() const { return m_delegates.size(); }
  void removeAll();  // drops (and releases) every delegate

 private:
  std::vector<KeypadDelegate*> m_delegates;
};

// Per-frame update callbacks, lower priority first; safe to (un)schedule from inside a callback.
class Scheduler {
 public:
  void scheduleUpdate(void* target, int priority, std::function<void(float)> fn);
  void unscheduleUpdate(void* target);
  bool isScheduled(void* target) const;
  void update(float dt);
  void unscheduleAll();

 private:
  struct Entry {
    void* target;
    int priority;
    unsigned long long seq;  // insertion order among equal priorities
    std::function<void(float)> fn;
  };
  std::vector<Entry> m_entries;
  unsigned long long m_seq = 0;
};

class Director {
 public:
  static Director* getInstance();
  void setOpenGLView(GLView* view);
  GLView* getOpenGLView() const;  // null until the first surface
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const;
  void pause();
  void resume();
  bool isPaused() const;
  void setAnimationInterval(double seconds);
  double getAnimationInterval() const;
  KeypadDispatcher* getKeypadDispatcher();
  Scheduler* getScheduler();
  Size getWinSize() const;  // the design size in points
  void setGLDefaultValues();
  void mainLoop(float dt);  // one frame: scheduler, then the autorelease pool
  unsigned getTotalFrames() const;

  // Host records: how often the GL defaults were set.
  unsigned getGLDefaultCount() const { return m_glDefaults; }
  // Back to the state before the first surface (teardown on the host, tests).
  static void destroyInstance();

 private:
  Director();
  GLView* m_view = nullptr;
  bool m_animating = true;
  bool m_paused = false;
  double m_interval = 1.0 / 60;
  unsigned m_frames = 0;
  unsigned m_glDefaults = 0;
  KeypadDispatcher m_keypad;
  Scheduler m_scheduler;
};

// GL context loss: what the engine does to reload its graphics state (recorded).
void reloadGLState();
unsigned glStateReloadCount();  // host record

class NotificationCenter {
 public:
  static NotificationCenter* getInstance();
  void postNotification(const std::string& name);
  // Observers for the host and tests.
  void addObserver(void* target, const std::string& name, std::function<void()> fn);
  void removeObserver(void* target, const std::string& name);
  void removeAllObservers(void* target);
  // Host record: every name posted so far.
  const std::vector<std::string>& postedNames() const { return m_posted; }
  static void destroyInstance();

 private:
  struct Observer {
    void* target;
    std::string name;
    std::function<void()> fn;
  };
  std::vector<Observer> m_observers;
  std::vector<std::string> m_posted;
};

// Audio record: nothing is played; the calls are counted.
class AudioEngine {
 public:
  static AudioEngine* getInstance();
  void pauseAllEffects();
  void resumeAllEffects();
  static void end();
  // Host records.
  unsigned pausedCount() const { return m_paused; }
  unsigned resumedCount() const { return m_resumed; }
  static unsigned endCount();

 private:
  unsigned m_paused = 0;
  unsigned m_resumed = 0;
};

}  // namespace platform
