// Why an update run ended as it did: a code that scripts can test and a short text.
// 0 to 6 are the downloader's own failure codes; the others tell apart what those lump
// together.
#pragma once
#include <string>

enum UpdateReason {
  kReasonNone = -1,                // nothing to report (under way, or ended without a failure)
  kReasonCreateFile = 0,           // an output file cannot be created
  kReasonNetwork = 1,              // a transfer failed (cut off, too slow, ...)
  kReasonUpToDate = 2,             // the check succeeded and found no new version
  kReasonUnpack = 3,               // unpacking or installing the package failed
  kReasonCreateHandle = 4,         // no transfer handle
  kReasonBadUrl = 5,               // an empty or unusable URL
  kReasonSignature = 6,            // the signature does not match the package or list
  kReasonUnreachable = 7,          // no connection: refused, unknown host, time-out, TLS
  kReasonHttpStatus = 8,           // the server answered with a status of 400 or more
  kReasonBadVersion = 9,           // the version text is empty, too long or not a version code
  kReasonNoKey = 10,               // no usable update.pub among the packaged assets
  kReasonSignatureMissing = 11,    // the signature file is not on the server
  kReasonSignatureMalformed = 12,  // the signature file is not a signature
  kReasonNoSpace = 13,             // the device's storage is full
  kReasonServerList = 14,          // the server list was not fetched or was refused
  kReasonSettings = 15,            // the version could not be recorded in the user defaults
  kReasonNoVersion = 16,           // no version recorded and none among the packaged assets
};

struct UpdateOutcome {
  int reason = kReasonNone;
  std::string text;
};

namespace update_reason {
// A URL as it may be shown and logged: without user name, password, query or fragment.
std::string shownUrl(const std::string& url);
// True for a version code: letters, digits, '.', '_' and '-', not starting with '.'.
bool isVersionCode(const std::string& v);
}  // namespace update_reason
