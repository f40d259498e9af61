// Writing below the update storage directory without ever leaving it: names are relative,
// have no ".." component, and every directory on the way is opened without following
// links, so nothing is written through a symbolic link.
#pragma once
#include <string>

namespace storage {

// A relative name with no "..", no empty leading component and no NUL.
bool isSafeName(const std::string& name);

// Creates (or truncates by replacing) the regular file `name` below `root` for writing.
// Parent directories must already exist. Returns a file descriptor, -1 on failure.
int createFile(const std::string& root, const std::string& name);

// Creates the directory `name` below `root` (parents must exist); true if it is now a
// real directory (made here or already there; a link to one does not count).
bool makeDirectory(const std::string& root, const std::string& name);

// Removes the file `name` below `root`; true if it is gone.
bool removeFile(const std::string& root, const std::string& name);

// Renames `from` to `to`, both below `root`; a link at `to` is replaced, not followed.
bool renameFile(const std::string& root, const std::string& from, const std::string& to);

// What is at `name` below `root`, without following a link anywhere on the way.
enum class Kind { kAbsent, kFile, kDirectory, kOther, kError };
Kind kindOf(const std::string& root, const std::string& name);

// Removes the empty directory `name` below `root`; true if it is gone.
bool removeDirectory(const std::string& root, const std::string& name);

// write(2) until all bytes are out.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace storage
