// Entry points of libgame.so: JNI_OnLoad for the VM, and plain C functions through which
// a host runner plays the engine (surface, lifecycle, frames, teardown).
#include <jni.h>

#include <string>

#include "app/AppEntry.h"
#include "app/GameApplication.h"
#include "platform/file_utils.h"
#include "platform/host_settings.h"
#include "platform/script_engine.h"

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  return shell::onLibraryLoad(vm);
}

// Before the first surface: packaged-assets directory and writable directory (either may be null).
JNIEXPORT void libgame_configure(const char* assetsDir, const char* writableDir) {
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  if (assetsDir) fu->setAssetsRoot(assetsDir);
  if (writableDir) fu->setWritablePath(writableDir);
}

JNIEXPORT void libgame_set_ca_file(const char* pemPath) {
  platform::setCaFile(pemPath ? pemPath : "");
}

// Called with every new script state before any module or script runs (null clears it).
JNIEXPORT void libgame_set_script_hook(void (*hook)(lua_State*, void*), void* ud) {
  if (hook)
    platform::ScriptEngine::setStateHook([hook, ud](lua_State* L) { hook(L, ud); });
  else
    platform::ScriptEngine::setStateHook(nullptr);
}

JNIEXPORT void libgame_surface_created(int width, int height) {
  shell::onSurfaceCreated(width, height);
}
JNIEXPORT void libgame_pause(void) {
  shell::onPause();
}
JNIEXPORT void libgame_resume(void) {
  shell::onResume();
}
// 1 when the frame ran, 0 while the animation is stopped.
JNIEXPORT int libgame_frame(float dt) {
  return shell::onFrame(dt) ? 1 : 0;
}
JNIEXPORT void libgame_key_back(void) {
  shell::onBackKey();
}
JNIEXPORT void libgame_key_menu(void) {
  shell::onMenuKey();
}
JNIEXPORT void libgame_teardown(void) {
  shell::onDestroy();
}

// 0 when the entry script ran without error, otherwise non-zero (-1: never run).
JNIEXPORT int libgame_main_script_result(void) {
  return GameApplication::mainScriptResult();
}
// Script errors the script engine has reported so far.
JNIEXPORT unsigned libgame_script_errors(void) {
  return platform::ScriptEngine::totalErrorCount();
}

// The engine's message handler for lua_pcall (message and traceback), for the runner's own calls.
JNIEXPORT int libgame_script_traceback(lua_State* L) {
  return platform::ScriptEngine::traceback(L);
}
// Reports a script error of the runner's own calls the way the engine reports its own;
// counted (like the engine's) unless counted is 0.
JNIEXPORT void libgame_report_script_error(const char* msg, int counted) {
  platform::ScriptEngine::reportErrorOf(platform::ScriptEngine::current(), msg, counted != 0);
}
// Called with the text of every script error the engine reports (null clears it).
JNIEXPORT void libgame_set_error_listener(void (*fn)(const char*, void*), void* ud) {
  if (fn)
    platform::ScriptEngine::setErrorListener([fn, ud](const char* msg) { fn(msg, ud); });
  else
    platform::ScriptEngine::setErrorListener(nullptr);
}

}  // extern "C"
