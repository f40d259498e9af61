// Game-side singleton: created on first use, destroyed only at teardown. No lock: every
// caller runs on the engine's thread.
#pragma once

template <class T>
class Singleton {
 public:
  virtual ~Singleton() = default;
  virtual void init() {}
  virtual void release() {}

  static T* instance() {
    if (!_instance) {
      _instance = new T();
      _instance->init();
    }
    return _instance;
  }

  // Teardown: release(), then destroy and clear the pointer.
  static void destroyInstance() {
    if (_instance) {
      T* p = _instance;
      p->release();
      delete p;
      _instance = nullptr;
    }
  }

  static bool hasInstance() { return _instance != nullptr; }

  // The shell's two teardown forms: instance()->release() then destruction (release() runs
  // twice), and instance() then destruction (once). Both create a never-used singleton first.
  static void teardownReleaseTwice() {
    instance()->release();
    destroyInstance();
  }
  static void teardownReleaseOnce() {
    instance();
    destroyInstance();
  }

 protected:
  static T* _instance;
};

template <class T>
T* Singleton<T>::_instance = nullptr;
