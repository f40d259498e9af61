// game-host --test: runs the test_* functions of test files, each in a freshly booted game.
#pragma once

namespace gamehost {
class Runner;
// Prints one line per test and a summary, writes --junit; 0 when every test passed, else 1.
int runTests(Runner& r);
}  // namespace gamehost
