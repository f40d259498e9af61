// Unpacking an update package into a directory, entry by entry in archive order.
#pragma once
#include <atomic>
#include <string>
#include <vector>

// What an unpacking wrote, and why it stopped when it failed.
struct UnpackReport {
  std::vector<std::string> dirs;   // directories made or taken over, in order, without '/'
  std::vector<std::string> files;  // regular files written, in order, each once
  std::string entry;               // the entry that failed
  std::string why;                 // what went wrong with it
  int error = 0;                   // the system's error number, when one caused it
};

struct UnpackOptions {
  const std::atomic<bool>* abort = nullptr;  // set: stops between blocks and fails
  UnpackReport* report = nullptr;
  // Set: a directory that exists as a real directory below this root counts as listed,
  // so a package may put files into directories an earlier version made.
  std::string existingRoot;
  bool sync = false;  // each file reaches the disk before it is closed
  // Names whose first component is one of these are refused.
  std::vector<std::string> reserved;
};

// True when every entry was written. Entry names must be relative without ".."; a name
// ending in '/' is a directory, made only when listed (never implicitly); every other
// entry, a symbolic-link entry included, becomes a regular file. Files written before a
// failure stay.
bool unpackPackage(const std::string& zipPath, const std::string& storagePath,
                   const std::atomic<bool>* abort = nullptr);
bool unpackPackage(const std::string& zipPath, const std::string& destPath, const UnpackOptions& options);
