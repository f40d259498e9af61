// A published update tree as devices walk it: ROOT/<v>/version.txt names the version after v.
#pragma once
#include <string>
#include <vector>

namespace update_tree {

// The version that ROOT/<v>/version.txt announces, read the way the game reads it. False
// with *err when the file is missing or unreadable; *next is empty when it names none.
bool announced(const std::string& root, const std::string& v, std::string* next, std::string* err);

// The published chain from `start`: start, then each announced version, ending at a version
// that names itself or is not published, or just before a version would repeat.
std::vector<std::string> walk(const std::string& root, const std::string& start);

// Checks the tree against the public key: every step from `from` on (version file, package,
// signature, unpacking) and the server list at `serverList` (empty: ROOT/serverlist.lua, if
// there is one). Prints one line per step and a verdict; returns the exit code (0 or 1).
int check(const std::string& pubPath, const std::string& root, const std::string& from,
          const std::string& serverList);

}  // namespace update_tree
