// The all-or-nothing switch of an update: stage, journal, switch, record, clean up.
#include "update/UpdateInstall.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "update/AssetsManager.h"
#include "update/StorageFiles.h"
#include "platform/whole_file.h"

namespace update_install {

// Switches storage to a new package so that an interrupted switch can be undone or completed
// later. stage() unpacks into a separate directory; commit() checks the targets, writes the
// journal, moves each old file to a numbered backup and the staged one into its place, then calls
// record(). The journal on disk tells recover() what was under way, and the recorded version tells
// it which direction to take. recover() has to run before a new stage(), because stage() deletes
// the journal and backups of an earlier switch.
const char* const kStageDir = ".update-stage";
const char* const kBackupDir = ".update-backup";
const char* const kJournal = ".update-journal";

namespace {

const char kJournalTmp[] = ".update-journal.tmp";
const char kMagic[] = "update-journal 1";

std::string stageName(const std::string& file) {
  return std::string(kStageDir) + "/" + file;
}
std::string backupName(size_t i) {
  // Backups are numbered in one flat directory, so no parents are needed: the file at index 3 goes
  // to ".update-backup/3" whatever its path. The index must therefore match the journal's order.
  return std::string(kBackupDir) + "/" + std::to_string(i);
}

// One journal line per value: backslash and line feed escaped.
std::string escape(const std::string& s) {
  // The backslash is escaped too, so that a name holding a backslash followed by "n" does not read
  // back as a line feed.
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // After a backslash, "n" gives a line feed and any other character gives itself; a lone
    // backslash at the end is kept.
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// Order carries meaning in both lists: a file's index names its backup, and directories are undone
// from last to first.
struct Journal {
  std::string from, to;
  std::vector<std::string> newDirs;  // made by the switch, removed by a rollback
  std::vector<std::string> files;    // staged files, by index (the kept-aside name)
};

bool writeJournal(const std::string& storage, const Journal& j, int* err) {
  std::string text = std::string(kMagic) + "\n";
  text += "from " + escape(j.from) + "\n";
  text += "to " + escape(j.to) + "\n";
  for (const std::string& d : j.newDirs) text += "dir " + escape(d) + "\n";
  for (const std::string& f : j.files) text += "file " + escape(f) + "\n";
  text += "end\n";  // a journal without it was never written whole
  // The text is written and synced under a temporary name first, so the journal's real name is not
  // given to a half-written text.
  int fd = storage::createFile(storage, kJournalTmp);
  bool ok = fd >= 0 && storage::writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  *err = ok ? 0 : errno;
  // close() can still report a write error; it is taken only when no earlier error was noted.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    *err = errno;
  }
  if (ok && !storage::renameFile(storage, kJournalTmp, kJournal)) {
    ok = false;
    *err = errno;
  }
  if (!ok) storage::removeFile(storage, kJournalTmp);
  return ok;
}

bool readJournal(const std::string& storage, Journal* j) {
  std::string text;
  // The names are joined without a separator, so storage must end in '/'.
  if (!platform::readWholeFile(storage + kJournal, &text)) return false;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Each line is written with its line feed, so a last line without one means the text was cut
    // off.
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  // The shortest journal has four lines: the magic, from, to and end.
  if (lines.size() < 4 || lines.front() != kMagic || lines.back() != "end") return false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    size_t sp = l.find(' ');
    // Only the first space separates, so "file my map.png" gives the value "my map.png".
    std::string key = l.substr(0, sp), value = sp == std::string::npos ? "" : unescape(l.substr(sp + 1));
    if (key == "from")
      j->from = value;
    else if (key == "to")
      j->to = value;
    else if (key == "dir")
      j->newDirs.push_back(value);
    else if (key == "file")
      j->files.push_back(value);
    else
      return false;
  }
  return true;
}

bool present(const std::string& storage, const std::string& name) {
  // An error counts as present, since only kAbsent says that nothing is there.
  storage::Kind k = storage::kindOf(storage, name);
  return k != storage::Kind::kAbsent;
}

// Puts every file back as it was before the switch. Each step leaves a state that this
// same walk handles again, so an interrupted rollback is finished by the next one.
// False when a kept-aside file could not go back (the journal then stays for another try).
bool rollBack(const std::string& storage, const Journal& j) {
  bool ok = true;
  for (size_t i = j.files.size(); i-- > 0;) {
    const std::string& f = j.files[i];
    // A missing staged copy means the file in place is the new one, so it returns to the stage
    // first. If the switch stopped between its two renames, the staged copy still exists, this
    // line does nothing and the next one restores the backup. A file that replaced nothing has no
    // backup and simply leaves its place.
    if (!present(storage, stageName(f)) && present(storage, f)) storage::renameFile(storage, f, stageName(f));
    if (present(storage, backupName(i)) && !storage::renameFile(storage, backupName(i), f)) ok = false;
  }
  // Last to first, so that a child listed after its parent goes before it. Only empty directories
  // can be removed; one that holds anything else stays.
  for (size_t i = j.newDirs.size(); i-- > 0;) storage::removeDirectory(storage, j.newDirs[i]);
  return ok;
}

// Completes a switch whose version was recorded.
void rollForward(const std::string& storage, const Journal& j) {
  for (const std::string& d : j.newDirs) storage::makeDirectory(storage, d);
  for (size_t i = 0; i < j.files.size(); ++i) {
    const std::string& f = j.files[i];
    // No staged copy means this file was already moved into place.
    if (!present(storage, stageName(f))) continue;
    // An existing backup is the old file already put aside, and must not be overwritten.
    if (present(storage, f) && !present(storage, backupName(i)))
      storage::renameFile(storage, f, backupName(i));
    storage::renameFile(storage, stageName(f), f);
  }
}

void cleanUp(const std::string& storage) {
  // The journal goes first. If it outlived part of the stage, a later rollback could take a
  // restored old file without a staged copy for the new one and move it away.
  storage::removeFile(storage, kJournal);
  storage::removeFile(storage, kJournalTmp);
  removeTree(storage + kStageDir);
  removeTree(storage + kBackupDir);
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);  // go on whatever happens; the caller checks the result
  return 0;
}

}  // namespace

std::vector<std::string> reservedNames() {
  return {kStageDir, kBackupDir, kJournal, kJournalTmp, AssetsManager::kPackageFile};
}

bool removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // A file or a link is unlinked itself. For a directory, FTW_DEPTH visits the contents first,
  // because remove() needs it empty, and FTW_PHYS does not follow links.
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  // Success is judged by the path being gone, not by the result of the walk.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool stage(const std::string& zipPath, const std::string& storage, const std::atomic<bool>* abort,
           UnpackReport* report) {
  *report = UnpackReport();
  cleanUp(storage);
  if (!storage::makeDirectory(storage, kStageDir)) {
    report->entry.clear();
    report->error = errno;
    report->why = std::string("cannot make the stage directory: ") + std::strerror(errno);
    return false;
  }
  UnpackOptions o;
  o.abort = abort;
  o.report = report;
  o.existingRoot = storage;
  // The switch only renames, so the contents have to be on the disk before it begins.
  o.sync = true;
  o.reserved = reservedNames();
  bool ok = unpackPackage(zipPath, storage + kStageDir + "/", o);
  // unpackPackage() leaves the files it wrote before a failure, so they are removed here.
  if (!ok) removeTree(storage + kStageDir);
  return ok;
}

bool commit(const std::string& storage, const std::string& from, const std::string& to,
            const UnpackReport& staged, const std::function<bool()>& record, Failure* failure) {
  Journal j;
  j.from = from;
  j.to = to;
  // Everything that could stop the switch half-way is checked before anything moves.
  for (const std::string& d : staged.dirs) {
    storage::Kind k = storage::kindOf(storage, d);
    if (k == storage::Kind::kAbsent) {
      // Only directories missing now are noted, so a rollback does not remove those that stood
      // before.
      j.newDirs.push_back(d);
    } else if (k != storage::Kind::kDirectory) {
      failure->why = "something that is not a directory stands where the package puts the directory " + d;
      failure->error = 0;
      cleanUp(storage);
      return false;
    }
  }
  for (const std::string& f : staged.files) {
    storage::Kind k = storage::kindOf(storage, f);
    // What passes is an absent target, which will be a new file, or a file or link, which will be
    // put aside.
    if (k == storage::Kind::kDirectory || k == storage::Kind::kOther || k == storage::Kind::kError) {
      failure->why = "something that is not a file stands where the package puts " + f;
      failure->error = 0;
      cleanUp(storage);
      return false;
    }
    j.files.push_back(f);
  }
  int err = 0;
  // The journal must be complete before the first move, or recover() could not tell what to undo.
  if (!storage::makeDirectory(storage, kBackupDir) || !writeJournal(storage, j, &err)) {
    // err is still 0 when makeDirectory() failed, since writeJournal() was then not called; errno
    // holds the cause.
    failure->error = err ? err : errno;
    failure->why = std::string("cannot write the update journal: ") + std::strerror(failure->error);
    cleanUp(storage);
    return false;
  }
  bool ok = true;
  for (const std::string& d : j.newDirs) {
    if (!storage::makeDirectory(storage, d)) {
      failure->error = errno;
      failure->why = "cannot make the directory " + d + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  for (size_t i = 0; ok && i < j.files.size(); ++i) {
    const std::string& f = j.files[i];
    // A target that is absent needs no backup. If either rename fails, rollBack() sorts out from
    // what exists how far this file got.
    if ((present(storage, f) && !storage::renameFile(storage, f, backupName(i))) ||
        !storage::renameFile(storage, stageName(f), f)) {
      failure->error = errno;
      failure->why = "cannot move " + f + " into place: " + std::strerror(errno);
      ok = false;
    }
  }
  // This is the turning point: interrupted before the version is recorded, recover() goes back;
  // afterwards it finds the journal's new version and goes forward.
  if (ok && !record()) {
    failure->error = errno;
    failure->why = std::string("cannot record the new version: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok && !rollBack(storage, j)) return false;  // the journal stays: the next start tries again
  cleanUp(storage);
  return ok;
}

Recovery recover(const std::string& storage, const std::string& recordedVersion, std::string* from,
                 std::string* to) {
  Recovery result = Recovery::kNothing;
  Journal j;
  // Without a complete journal nothing was moved that needs undoing, so only leftovers are deleted
  // and kNothing is returned.
  if (readJournal(storage, &j)) {
    *from = j.from;
    *to = j.to;
    if (recordedVersion == j.to) {
      rollForward(storage, j);
      result = Recovery::kRolledForward;
    } else {
      result = Recovery::kRolledBack;
      if (!rollBack(storage, j)) return result;  // kept for the next start
    }
  }
  cleanUp(storage);
  return result;
}

}  // namespace update_install
