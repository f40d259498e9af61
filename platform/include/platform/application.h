// The engine's application base: the one application object and its hooks.
#pragma once

namespace platform {

class Application {
 public:
  Application();
  virtual ~Application();
  static Application* getInstance();
  virtual bool applicationDidFinishLaunching() = 0;
  virtual void applicationDidEnterBackground() = 0;
  virtual void applicationWillEnterForeground() = 0;
  int run();  // calls the launch hook
};

}  // namespace platform
