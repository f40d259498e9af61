// Installing an unpacked package all or nothing: the package is unpacked into a stage
// directory first, then switched into storage while a journal keeps the replaced files
// aside until the new version is recorded. An interrupted switch is rolled back (or, once
// the version was recorded, forward) the next time the updater starts.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "update/PackageUnpacker.h"

namespace update_install {

extern const char* const kStageDir;   // ".update-stage": the unpacked package
extern const char* const kBackupDir;  // ".update-backup": replaced files, until the record
extern const char* const kJournal;    // ".update-journal": what the switch does

// The updater's own names in storage; a package may not use them.
std::vector<std::string> reservedNames();

// Unpacks the package into a fresh stage directory below `storage` (which ends in '/');
// directories that already exist in storage count as listed. Every staged file is on the
// disk when this returns true. On failure nothing of the stage is left.
bool stage(const std::string& zipPath, const std::string& storage, const std::atomic<bool>* abort,
           UnpackReport* report);

// Why a switch failed: a text and the system's error number, when there is one.
struct Failure {
  std::string why;
  int error = 0;
};

// Moves the staged files into storage (the replaced ones aside), then calls record(),
// which stores the new version and returns false (with errno set) when it could not.
// Any failure, record() included, puts every file back as it was and returns false.
// Afterwards the stage, the kept-aside files and the journal are gone.
bool commit(const std::string& storage, const std::string& from, const std::string& to,
            const UnpackReport& staged, const std::function<bool()>& record, Failure* failure);

enum class Recovery { kNothing, kRolledBack, kRolledForward };

// Finishes an interrupted switch: forward when `recordedVersion` is the journal's new
// version, back otherwise. Leftovers of an unfinished stage are removed. *from and *to
// receive the journal's versions.
Recovery recover(const std::string& storage, const std::string& recordedVersion, std::string* from,
                 std::string* to);

// Removes a directory tree below storage without following links; true if it is gone.
bool removeTree(const std::string& path);

}  // namespace update_install
