// Unpacking an update package into the storage directory, entry by entry in archive order.
#pragma once
#include <atomic>
#include <string>

// True when every entry was written. Entry names must be relative without ".."; a name
// ending in '/' is a directory, made only when listed (never implicitly); every other
// entry, a symbolic-link entry included, becomes a regular file. Files written before a
// failure stay. A set abort flag stops between blocks and fails.
bool unpackPackage(const std::string& zipPath, const std::string& storagePath,
                   const std::atomic<bool>* abort = nullptr);
