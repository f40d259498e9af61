// The shell's entry points, called by the engine (and exported from libgame.so as plain
// C functions for the host runner).
#pragma once
#include <jni.h>

namespace shell {

// Library load: hands the VM to the Java helper; returns the JNI version (1.4).
jint onLibraryLoad(JavaVM* vm);
// The renderer's surface was created (every time): first start launches, later ones reload.
void onSurfaceCreated(int width, int height);
// The rendering view paused / resumed.
void onPause();
void onResume();
// One frame of the engine's loop; false when the animation is stopped (nothing ran).
bool onFrame(float dt);
void onBackKey();
void onMenuKey();
// The application object is destroyed (teardown), then the engine's own services.
void onDestroy();
bool isRunning();  // an application object exists

}  // namespace shell
