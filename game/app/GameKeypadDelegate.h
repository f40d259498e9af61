// The back-key listener the shell registers at launch; both keys do nothing.
#pragma once
#include "platform/director.h"
#include "platform/ref.h"

class GameKeypadDelegate : public platform::Ref, public platform::KeypadDelegate {
 public:
  static GameKeypadDelegate* create();  // autoreleased
  void keyBackClicked() override;
  // keyMenuClicked: the listener's default.
  static unsigned liveCount();  // instances alive (tests)

 protected:
  GameKeypadDelegate();
  ~GameKeypadDelegate() override;
};
