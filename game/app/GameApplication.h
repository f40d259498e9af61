// The application object: launch, background, foreground and teardown of the game.
#pragma once
#include <string>
#include <vector>

#include "platform/application.h"

struct lua_State;

class GameApplication : public platform::Application {
 public:
  GameApplication();
  ~GameApplication() override;  // teardown

  bool applicationDidFinishLaunching() override;
  void applicationDidEnterBackground() override;
  void applicationWillEnterForeground() override;

  // The script modules in registration order. Tests may put a list in place whose open is
  // null for a module; launch skips it with a log line.
  struct Module {
    const char* name;
    int (*open)(lua_State*);
  };
  static std::vector<Module> modules();
  // Teardown steps 3 to 7 in order (a test's list may hold a null fn, which is skipped).
  struct TeardownStep {
    const char* name;
    void (*fn)();
  };
  static std::vector<TeardownStep> teardownSteps();
  // Tests put their own lists in place (null: the built-in ones again).
  static void overrideForTesting(const std::vector<Module>* modules, const std::vector<TeardownStep>* steps);

  // Records of the last launch, for the runner and tests.
  static const std::vector<std::string>& registeredModules();  // names opened, in order
  static int mainScriptResult();  // executeScriptFile result of the entry script (-1: not run)

  static constexpr const char* kPackName = "data.scp";
  static constexpr const char* kEntryScript = "script/main.lua";
  static constexpr float kDesignWidth = 1136;
  static constexpr float kDesignHeight = 640;
};
