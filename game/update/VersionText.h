// The version file's text as the version check reads it.
#pragma once
#include <cstddef>
#include <string>

namespace update_version {

// Adds one received block to the text; an error page never counts as a version, so the
// text is emptied whenever it contains "<html>" (the result is then true).
bool appendBlock(std::string* text, const char* data, size_t size);

// The version code a received text names: the text up to its last decimal digit ("12\n"
// is "12"); empty when it has no digit.
std::string versionCode(const std::string& text);

}  // namespace update_version
