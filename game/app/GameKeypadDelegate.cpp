// The back-key listener: an autoreleased engine object whose keys do nothing.
#include "app/GameKeypadDelegate.h"

namespace {
unsigned g_live = 0;
}

GameKeypadDelegate::GameKeypadDelegate() {
  ++g_live;
}
GameKeypadDelegate::~GameKeypadDelegate() {
  --g_live;
}

GameKeypadDelegate* GameKeypadDelegate::create() {
  GameKeypadDelegate* d = new GameKeypadDelegate();
  d->autorelease();
  return d;
}

void GameKeypadDelegate::keyBackClicked() {}

unsigned GameKeypadDelegate::liveCount() {
  return g_live;
}
