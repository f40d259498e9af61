// Whole-file reads, the one loop every reader of a file shares: interrupted reads retried,
// a read error reported, never a short result taken for the whole.
#pragma once
#include <string>

namespace platform {

// Appends everything left to read from fd to *out. False on a read error (errno set;
// *out holds what was read before it).
bool readAll(int fd, std::string* out);
// Appends the regular file at path to *out (left as it was on failure). openFlags are added to
// O_RDONLY | O_CLOEXEC (O_NOFOLLOW, say). False, with errno set, when the file cannot be
// opened or read, or is not a regular file (EISDIR for a directory, EINVAL otherwise).
bool readWholeFile(const std::string& path, std::string* out, int openFlags = 0);

}  // namespace platform
