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
};

// Per-frame update callbacks, lower priority first; safe to (un)schedule from inside a callback.
class Scheduler {
 public:
  void scheduleUpdate(void* target, int priority, std::function<void(float)> fn);
  void unscheduleUpdate(void* target);
  bool isScheduled(void* target) const;
  void update(float dt);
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
};

// GL context loss: what the engine does to reload its graphics state (recorded).
void reloadGLState();

class NotificationCenter {
 public:
  static NotificationCenter* getInstance();
  void postNotification(const std::string& name);
  // Observers for the host and tests.
  void addObserver(void* target, const std::string& name, std::function<void()> fn);
  void removeObserver(void* target, const std::string& name);
};

// Audio record: nothing is played; the calls are counted.
class AudioEngine {
 public:
  static AudioEngine* getInstance();
  void pauseAllEffects();
  void resumeAllEffects();
  static void end();
};

}  // namespace platform
