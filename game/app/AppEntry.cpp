// The shell's entry points: library load, surface creation, lifecycle and teardown.
#include "app/AppEntry.h"

#include "app/GameApplication.h"
#include "platform/director.h"
#include "platform/file_utils.h"
#include "platform/java_helper.h"
#include "platform/script_engine.h"
#include "platform/user_default.h"

namespace shell {

jint onLibraryLoad(JavaVM* vm) {
  platform::JavaHelper::setJavaVM(vm);
  // No analytics service in this build to hand the VM to.
  return JNI_VERSION_1_4;
}

void onSurfaceCreated(int width, int height) {
  platform::Director* director = platform::Director::getInstance();
  if (!director->getOpenGLView()) {
    platform::GLView::shared()->setFrameSize(static_cast<float>(width), static_cast<float>(height));
    new GameApplication();  // the engine keeps it as its application object
    platform::Application::getInstance()->run();
    return;
  }
  // The GL context was lost and re-created: reload graphics state; scripts keep running.
  platform::reloadGLState();
  platform::NotificationCenter::getInstance()->postNotification("event_come_to_foreground");
  director->setGLDefaultValues();
}

void onPause() {
  if (platform::Application* app = platform::Application::getInstance()) app->applicationDidEnterBackground();
}

void onResume() {
  if (!platform::Director::getInstance()->getOpenGLView()) return;
  if (platform::Application* app = platform::Application::getInstance())
    app->applicationWillEnterForeground();
}

bool onFrame(float dt) {
  platform::Director* director = platform::Director::getInstance();
  if (!director->isAnimating()) return false;
  director->mainLoop(dt);
  return true;
}

void onBackKey() {
  platform::Director::getInstance()->getKeypadDispatcher()->dispatchBack();
}
void onMenuKey() {
  platform::Director::getInstance()->getKeypadDispatcher()->dispatchMenu();
}

void onDestroy() {
  delete platform::Application::getInstance();
  // The engine's services go after the application, the script state first.
  platform::ScriptEngine::destroyInstance();
  platform::Director::destroyInstance();
  platform::NotificationCenter::destroyInstance();
  platform::UserDefault::destroyInstance();
  platform::FileUtils::destroyInstance();
}

bool isRunning() {
  return platform::Application::getInstance() != nullptr;
}

}  // namespace shell
