// The engine's application base: one instance, whose launch hook runs on run().
#include "platform/application.h"

#include "platform/assert.h"

namespace platform {
namespace {
Application* g_app = nullptr;
}
Application::Application() {
  PLATFORM_ASSERT(g_app == nullptr);
  g_app = this;
}
Application::~Application() {
  if (g_app == this) g_app = nullptr;
}
Application* Application::getInstance() {
  return g_app;
}
int Application::run() {
  return applicationDidFinishLaunching() ? 0 : 1;
}
}  // namespace platform
