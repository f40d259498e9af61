// The shell: boot order, second surface, lifecycle hooks, back key, teardown order.
#include <gtest/gtest.h>
#include <tolua++.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppEntry.h"
#include "app/FilePacket.h"
#include "app/GameApplication.h"
#include "app/GameKeypadDelegate.h"
#include "app/Singleton.h"
#include "platform/director.h"
#include "platform/file_utils.h"
#include "platform/java_helper.h"
#include "platform/script_engine.h"
#include "platform/syslog.h"

namespace {

std::vector<std::string> g_events;

// What a module sees while it is registered: the order, and whether the pack is open yet.
int recordFn(lua_State* L) {
  g_events.push_back(luaL_checkstring(L, 1));
  return 0;
}
// A plain Lua C function carries no data of its own, so the template argument gives each module a
// separate function that knows its name. It tries to read the entry script at the moment it runs
// and marks the event if that works, which would mean the pack was opened too early.
template <int N>
int openModule(lua_State* L) {
  static const char* names[] = {"libcsv", "libnet", "md5", "GeometricMgr", "CCInterface", "UpdateManager2"};
  unsigned long size = 0;
  unsigned char* main = platform::FileUtils::getInstance()->getFileData("script/main.lua", "rb", &size);
  g_events.push_back(std::string(names[N]) + (main ? " (pack open)" : ""));
  delete[] main;
  lua_register(L, "record", recordFn);
  return 1;
}

// Singletons with the teardown behaviour the modules implement.
struct Counts {
  int created = 0, released = 0, destroyed = 0;
};
// The tag makes each fake a distinct type, with its own Singleton base and its own counts. Without
// it the fakes would share one instance.
template <int Tag>
struct FakeMgr : Singleton<FakeMgr<Tag>> {
  static Counts counts;
  FakeMgr() { ++counts.created; }
  ~FakeMgr() override { ++counts.destroyed; }
  // Only counts the call and frees nothing, so it can run twice on one object; the destructor is
  // counted apart.
  void release() override { ++counts.released; }
};
template <int Tag>
Counts FakeMgr<Tag>::counts;
using FakeCsv = FakeMgr<0>;
using FakeGeo = FakeMgr<1>;
using FakeNet = FakeMgr<2>;
using FakeCC = FakeMgr<3>;
struct FakeUpdate {  // keeps its own pointer, like the update manager
  static FakeUpdate* p;
  static FakeUpdate* getInstance() { return p ? p : (p = new FakeUpdate()); }
  // Clearing the pointer after the delete lets a later getInstance build a new object instead of
  // returning the freed one.
  static void destroy() {
    delete p;
    p = nullptr;
  }
};
FakeUpdate* FakeUpdate::p = nullptr;
unsigned g_audioEndsAtFirstStep = 0;

void tdCsv() {
  // This is the first teardown step, so the number sampled here tells whether audio had already
  // ended before the singletons were touched.
  g_audioEndsAtFirstStep = platform::AudioEngine::endCount();
  g_events.push_back("CsvMgr");
  FakeCsv::teardownReleaseTwice();
}
void tdGeo() {
  g_events.push_back("GeometricMgr");
  FakeGeo::teardownReleaseTwice();
}
void tdNet() {
  g_events.push_back("NetMgr");
  FakeNet::teardownReleaseTwice();
}
void tdUpdate() {
  g_events.push_back("update");
  // Fetching the instance first creates it if the game never used it, so destroy has an object to
  // delete in either case.
  FakeUpdate::getInstance();
  FakeUpdate::destroy();
}
void tdCC() {
  g_events.push_back("CCInterface");
  // This one is released once, while the three managers above are released twice; the teardown
  // test checks both numbers.
  FakeCC::teardownReleaseOnce();
}

// mainRuns goes up on each run in the same Lua state, which lets a later test prove that the
// script ran once. The require call shows that modules are found in the pack too, and the three
// global functions are the hooks called on pause, resume and destroy.
const char kMain[] = R"(
mainRuns = (mainRuns or 0) + 1
record("main")
local lib = require("script.lib")
record("lib " .. lib.name)
function applicationWillEnterBackground() record("background") end
function applicationWillEnterForeground() record("foreground") end
function exitApp() record("exitApp") end
)";

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    // The counts are static and survive from one test to the next, so they start again from zero
    // here.
    FakeCsv::counts = FakeGeo::counts = FakeNet::counts = FakeCC::counts = Counts();
    char templ[] = "/tmp/gr-app-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why templ is a writable array and
    // not a pointer to a literal.
    dir = ::mkdtemp(templ);
    std::vector<GameApplication::Module> mods = {
        {"libcsv", openModule<0>},       {"libnet", openModule<1>},      {"md5", openModule<2>},
        {"GeometricMgr", openModule<3>}, {"CCInterface", openModule<4>}, {"UpdateManager2", openModule<5>}};
    std::vector<GameApplication::TeardownStep> steps = {{"CsvMgr", tdCsv},
                                                        {"GeometricMgr", tdGeo},
                                                        {"NetMgr", tdNet},
                                                        {"the update manager", tdUpdate},
                                                        {"CCInterface", tdCC}};
    GameApplication::overrideForTesting(&mods, &steps);
  }
  void TearDown() override {
    // Shutdown comes before the override is cleared, so teardown still goes through the steps the
    // test had set.
    if (shell::isRunning()) shell::onDestroy();
    GameApplication::overrideForTesting(nullptr, nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // A game whose scripts live only in its pack.
  void makeGame(const std::string& mainLua) {
    struct Packer : FilePacket {
      std::vector<std::pair<std::string, std::string>> files;
      // Ignores the path it is given and packs the prepared list instead, each file under the name
      // the game will ask for. That is why the "x" passed to cryptoSrc below need not exist.
      void cryptoPath(std::string, FILE* out) override {
        for (auto& f : files) cryptoFile(f.first, f.second, out);
      }
    } p;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // packer reads it. The .src files lie outside the assets folder, so the scripts can be found
    // only through the pack.
    std::ofstream(dir + "/main.src") << mainLua;
    std::ofstream(dir + "/lib.src") << "return { name = 'from pack' }";
    p.files = {{dir + "/main.src", "script/main.lua"}, {dir + "/lib.src", "script/lib.lua"}};
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/assets'").c_str()), 0);
    ASSERT_TRUE(p.cryptoSrc({"x"}, dir + "/assets/data.scp"));
    platform::FileUtils::getInstance()->setAssetsRoot(dir + "/assets");
    platform::FileUtils::getInstance()->setWritablePath(dir);
  }
  std::string dir;
};

}  // namespace

TEST(AppModules, LaunchOrderOfTheModules) {
  std::vector<std::string> names;
  for (auto& m : GameApplication::modules()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"libcsv", "libnet", "md5", "GeometricMgr", "CCInterface",
                                             "UpdateManager2"}));
  std::vector<std::string> steps;
  for (auto& s : GameApplication::teardownSteps()) steps.push_back(s.name);
  EXPECT_EQ(steps, (std::vector<std::string>{"CsvMgr", "GeometricMgr", "NetMgr", "the update manager",
                                             "CCInterface"}));
}

TEST(AppEntryPoints, LibraryLoadReportsJni14) {
  // JNI versions hold the major number in the high 16 bits and the minor number in the low ones,
  // so 1.4 is 0x00010004.
  EXPECT_EQ(shell::onLibraryLoad(nullptr), 0x00010004);
}

TEST_F(AppTest, FirstSurfaceLaunchesInOrder) {
  makeGame(kMain);
  platform::LogCapture cap;
  shell::onSurfaceCreated(800, 480);
  ASSERT_TRUE(shell::isRunning());
  // Modules in order before the pack is opened, then the entry script from the pack.
  EXPECT_EQ(g_events, (std::vector<std::string>{"libcsv", "libnet", "md5", "GeometricMgr", "CCInterface",
                                                "UpdateManager2", "main", "lib from pack"}));
  EXPECT_EQ(GameApplication::mainScriptResult(), 0);
  EXPECT_EQ(GameApplication::registeredModules().size(), 6u);
  platform::Director* d = platform::Director::getInstance();
  ASSERT_EQ(d->getOpenGLView(), platform::GLView::shared());
  EXPECT_EQ(d->getOpenGLView()->getFrameSize().width, 800.f);
  EXPECT_EQ(d->getOpenGLView()->getFrameSize().height, 480.f);
  EXPECT_EQ(d->getOpenGLView()->getDesignResolutionSize().width, 1136.f);
  EXPECT_EQ(d->getOpenGLView()->getDesignResolutionSize().height, 640.f);
  EXPECT_EQ(d->getOpenGLView()->getResolutionPolicy(), 0);
  EXPECT_EQ(d->getAnimationInterval(), 0.016666666666666666);
  EXPECT_EQ(d->getKeypadDispatcher()->delegateCount(), 1u);
  EXPECT_EQ(platform::ScriptEngine::current(), platform::ScriptEngine::getInstance());
  d->mainLoop(0);  // the delegate survives the pool: the dispatcher holds it
  EXPECT_EQ(GameKeypadDelegate::liveCount(), 1u);
  // A script error ends up in the engine log rather than in a return value seen here, so the
  // captured lines are searched as well.
  for (const std::string& t : cap.texts("engine")) EXPECT_EQ(t.find("[LUA ERROR]"), std::string::npos) << t;
}

TEST_F(AppTest, AModuleMissingFromTheBuildIsSkipped) {
  makeGame(kMain);
  std::vector<GameApplication::Module> mods = {
      {"libcsv", openModule<0>}, {"libnet", nullptr}, {"md5", openModule<2>}};
  // The launch must log and pass over the null function, yet still run the script: record exists
  // because the modules that are present register it.
  GameApplication::overrideForTesting(&mods, nullptr);
  platform::LogCapture cap;
  shell::onSurfaceCreated(1136, 640);
  EXPECT_TRUE(cap.contains("launch: module libnet is not linked in", "engine"));
  EXPECT_EQ(GameApplication::registeredModules(), (std::vector<std::string>{"libcsv", "md5"}));
  EXPECT_EQ(GameApplication::mainScriptResult(), 0);
}

TEST_F(AppTest, LaterSurfacesReloadGraphicsAndNeverRerunTheScripts) {
  makeGame(kMain);
  shell::onSurfaceCreated(1136, 640);
  platform::Application* app = platform::Application::getInstance();
  // key is never read; its address alone identifies the observer.
  int foreground = 0, key;
  platform::NotificationCenter::getInstance()->addObserver(&key, "event_come_to_foreground",
                                                           [&] { ++foreground; });
  // These counters may already have moved during launch, so the test compares differences, one
  // step for each later surface.
  unsigned reloads = platform::glStateReloadCount();
  unsigned defaults = platform::Director::getInstance()->getGLDefaultCount();
  g_events.clear();
  shell::onSurfaceCreated(1136, 640);
  shell::onSurfaceCreated(640, 1136);
  EXPECT_EQ(platform::Application::getInstance(), app);
  EXPECT_EQ(foreground, 2);
  EXPECT_EQ(platform::glStateReloadCount(), reloads + 2);
  EXPECT_EQ(platform::Director::getInstance()->getGLDefaultCount(), defaults + 2);
  EXPECT_TRUE(g_events.empty());
  // executeString gives 0 only if the assert inside the script holds, so this reads the run
  // counter from the Lua side.
  EXPECT_EQ(platform::ScriptEngine::getInstance()->executeString("assert(mainRuns == 1)"), 0);
  EXPECT_EQ(platform::GLView::shared()->getFrameSize().width, 1136.f);  // the frame is set once
}

TEST_F(AppTest, BackgroundAndForegroundReachTheScripts) {
  makeGame(kMain);
  shell::onSurfaceCreated(1136, 640);
  g_events.clear();
  platform::Director* d = platform::Director::getInstance();
  platform::AudioEngine* audio = platform::AudioEngine::getInstance();
  shell::onPause();
  EXPECT_FALSE(d->isAnimating());
  EXPECT_TRUE(d->isPaused());
  EXPECT_EQ(audio->pausedCount(), 1u);
  // While paused, onFrame reports that no frame was run; after onResume it returns true again.
  EXPECT_FALSE(shell::onFrame(1 / 60.f));
  shell::onResume();
  EXPECT_TRUE(d->isAnimating());
  EXPECT_FALSE(d->isPaused());
  EXPECT_EQ(audio->resumedCount(), 1u);
  EXPECT_TRUE(shell::onFrame(1 / 60.f));
  EXPECT_EQ(g_events, (std::vector<std::string>{"background", "foreground"}));
  // The back key changes nothing.
  unsigned frames = d->getTotalFrames();
  shell::onBackKey();
  shell::onMenuKey();
  EXPECT_TRUE(d->isAnimating());
  EXPECT_EQ(d->getTotalFrames(), frames);
  EXPECT_EQ(d->getKeypadDispatcher()->delegateCount(), 1u);
}

TEST_F(AppTest, TeardownCallsExitAppThenReleasesTheSingletonsInOrder) {
  makeGame(kMain);
  shell::onSurfaceCreated(1136, 640);
  // Only the net manager exists before teardown. The others are created by their own teardown
  // step, so created is 1 for all of them and the release counts do not depend on earlier use.
  FakeNet::instance();  // one that was used; the others never were
  g_events.clear();
  unsigned ends = platform::AudioEngine::endCount();
  shell::onDestroy();
  EXPECT_FALSE(shell::isRunning());
  EXPECT_EQ(g_events, (std::vector<std::string>{"exitApp", "CsvMgr", "GeometricMgr", "NetMgr", "update",
                                                "CCInterface"}));
  EXPECT_EQ(g_audioEndsAtFirstStep, ends + 1);  // audio went down before the singletons
  for (Counts* c : {&FakeCsv::counts, &FakeGeo::counts, &FakeNet::counts}) {
    EXPECT_EQ(c->created, 1);
    EXPECT_EQ(c->released, 2);
    EXPECT_EQ(c->destroyed, 1);
  }
  EXPECT_EQ(FakeCC::counts.created, 1);
  EXPECT_EQ(FakeCC::counts.released, 1);
  EXPECT_FALSE(FakeCsv::hasInstance() || FakeGeo::hasInstance() || FakeNet::hasInstance() ||
               FakeCC::hasInstance());
  EXPECT_EQ(FakeUpdate::p, nullptr);
  EXPECT_EQ(GameKeypadDelegate::liveCount(), 0u);
  // getInstance builds a new director after the shutdown, and a new one has no view yet.
  EXPECT_EQ(platform::Director::getInstance()->getOpenGLView(), nullptr);  // a fresh engine
}

TEST_F(AppTest, MissingLifecycleFunctionsAreNoErrorAndTheSequenceGoesOn) {
  // The script defines none of the three hooks. Each missing one is logged as skipped, not as a
  // Lua error, and the steps after it still run.
  makeGame("record('main')");
  platform::LogCapture cap;
  shell::onSurfaceCreated(1136, 640);
  shell::onPause();
  EXPECT_TRUE(platform::Director::getInstance()->isPaused());
  shell::onResume();
  EXPECT_TRUE(platform::Director::getInstance()->isAnimating());
  g_events.clear();
  shell::onDestroy();
  for (const char* fn : {"applicationWillEnterBackground", "applicationWillEnterForeground", "exitApp"})
    EXPECT_TRUE(cap.contains(std::string("no global function '") + fn + "' to call; skipped", "engine")) << fn;
  for (const platform::LogLine& l : cap.lines()) EXPECT_EQ(l.text.find("LUA ERROR"), std::string::npos) << l.text;
  // Five events and no more: one for each teardown step, and none from exitApp, which this script
  // does not have.
  EXPECT_EQ(g_events.size(), 5u);  // every teardown step ran
}

TEST_F(AppTest, ScriptErrorsAtBootAreReportedAndLaunchCarriesOn) {
  // The error comes after the first statement, so the script has partly run. Launch keeps the
  // failure in mainScriptResult, logs the message and leaves the shell able to draw frames.
  makeGame("record('main'); error('broken game')");
  platform::LogCapture cap;
  shell::onSurfaceCreated(1136, 640);
  EXPECT_TRUE(shell::isRunning());
  EXPECT_NE(GameApplication::mainScriptResult(), 0);
  bool seen = false;
  for (const std::string& t : cap.texts("engine")) seen = seen || t.find("broken game") != std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_TRUE(shell::onFrame(0));
}

TEST_F(AppTest, WithoutAPackTheEntryScriptMayBeAPlainAsset) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/plain/script'").c_str()), 0);
  std::ofstream(dir + "/plain/script/main.lua") << "record('plain main')";
  // This assets folder holds no pack, so the entry script must come from the plain file.
  platform::FileUtils::getInstance()->setAssetsRoot(dir + "/plain");
  shell::onSurfaceCreated(1136, 640);
  EXPECT_EQ(GameApplication::mainScriptResult(), 0);
  EXPECT_EQ(g_events.back(), "plain main");
}
