// Launch, lifecycle hooks and teardown of the game, in the order the device runs them.
#include "app/GameApplication.h"

#include "app/FilePacketMgr.h"
#include "app/GameKeypadDelegate.h"
#include "app/modules.h"
#include "platform/director.h"
#include "platform/engine_log.h"
#include "platform/script_engine.h"

namespace {
std::vector<std::string>& registered() {
  static std::vector<std::string>* v = new std::vector<std::string>();
  return *v;
}
int g_mainResult = -1;
std::vector<GameApplication::Module>* g_modulesOverride = nullptr;
std::vector<GameApplication::TeardownStep>* g_stepsOverride = nullptr;
}  // namespace

void GameApplication::overrideForTesting(const std::vector<Module>* modules,
                                         const std::vector<TeardownStep>* steps) {
  delete g_modulesOverride;
  delete g_stepsOverride;
  g_modulesOverride = modules ? new std::vector<Module>(*modules) : nullptr;
  g_stepsOverride = steps ? new std::vector<TeardownStep>(*steps) : nullptr;
}

std::vector<GameApplication::TeardownStep> GameApplication::teardownSteps() {
  if (g_stepsOverride) return *g_stepsOverride;
  return {
      {"CsvMgr", teardownCsvMgr},           {"GeometricMgr", teardownGeometricMgr},
      {"NetMgr", teardownNetMgr},           {"the update manager", teardownUpdateManager},
      {"CCInterface", teardownCCInterface},
  };
}

GameApplication::GameApplication() = default;

// The one table of script modules. Its references are strong: a module left out of the
// build fails to link instead of vanishing at launch.
std::vector<GameApplication::Module> GameApplication::modules() {
  if (g_modulesOverride) return *g_modulesOverride;
  // The analytics service's bindings would sit between CCInterface and UpdateManager2;
  // this build has no analytics service.
  return {
      {"libcsv", tolua_libcsv_open},
      {"libnet", tolua_libnet_open},
      {"md5", tolua_md5_open},
      {"GeometricMgr", tolua_GeometricMgr_open},
      {"CCInterface", tolua_CCInterface_open},
      {"UpdateManager2", tolua_UpdateManager2_open},
  };
}

const std::vector<std::string>& GameApplication::registeredModules() {
  return registered();
}
int GameApplication::mainScriptResult() {
  return g_mainResult;
}

bool GameApplication::applicationDidFinishLaunching() {
  platform::Director* director = platform::Director::getInstance();
  // 1-2: the view and the design resolution, scaled per axis to fill the frame.
  director->setOpenGLView(platform::GLView::shared());
  platform::GLView::shared()->setDesignResolutionSize(kDesignWidth, kDesignHeight,
                                                      platform::kResolutionExactFit);
  // 3: the back-key listener; the dispatcher keeps it alive.
  director->getKeypadDispatcher()->addDelegate(GameKeypadDelegate::create());
  // 4
  director->setAnimationInterval(1.0 / 60);
  // 5
  platform::ScriptEngine* engine = platform::ScriptEngine::getInstance();
  platform::ScriptEngine::setCurrent(engine);
  // 6
  lua_State* L = engine->getLuaState();
  registered().clear();
  for (const Module& m : modules()) {
    if (!m.open) {
      platform::engineLog("launch: module %s is not linked in", m.name);
      continue;
    }
    m.open(L);
    registered().push_back(m.name);
  }
  // 7-8
  initFilePacketMgr(kPackName);
  g_mainResult = engine->executeScriptFile(kEntryScript);
  return true;
}

void GameApplication::applicationDidEnterBackground() {
  platform::Director::getInstance()->stopAnimation();
  platform::Director::getInstance()->pause();
  platform::AudioEngine::getInstance()->pauseAllEffects();
  if (platform::ScriptEngine* e = platform::ScriptEngine::current())
    e->executeGlobalFunction("applicationWillEnterBackground");
}

void GameApplication::applicationWillEnterForeground() {
  platform::Director::getInstance()->startAnimation();
  platform::Director::getInstance()->resume();
  platform::AudioEngine::getInstance()->resumeAllEffects();
  if (platform::ScriptEngine* e = platform::ScriptEngine::current())
    e->executeGlobalFunction("applicationWillEnterForeground");
}

GameApplication::~GameApplication() {
  if (platform::ScriptEngine* e = platform::ScriptEngine::current()) e->executeGlobalFunction("exitApp");
  platform::AudioEngine::end();
  for (const TeardownStep& step : teardownSteps()) {
    if (step.fn)
      step.fn();
    else
      platform::engineLog("teardown: %s is not linked in", step.name);
  }
}
