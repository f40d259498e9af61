// Settings the runner hands to the system (command-line options of game-host).
#pragma once
#include <string>

namespace platform {
// A PEM trust anchor for HTTPS transfers; empty: the system's default store.
void setCaFile(const std::string& path);
std::string caFile();
}  // namespace platform
