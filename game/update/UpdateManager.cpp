// The update manager: one instance, created by the scripts, destroyed at teardown.
#include "update/UpdateManager.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/modules.h"
#include "platform/engine_log.h"
#include "platform/file_utils.h"
#include "platform/user_default.h"

// Drives the update for the scripts through a single instance that owns an AssetsManager and
// listens to it as its delegate. checkUpdate() forms the URLs from the recorded version and asks
// the downloader; if there is a package it starts update(), and onSuccess() calls checkUpdate()
// again, so versions are installed one after another. When a check returns false, the server list
// is fetched instead. The callbacks set the state and progress that scripts read, while outcomes,
// byte counts and limits are passed through from the AssetsManager.
UpdateManager* UpdateManager::s_instance = nullptr;
const char* const UpdateManager::kServerListFile = "serverlist.lua";

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(const std::string& s) {
  // For text that is all white space b reaches e, and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}
}  // namespace

UpdateManager* UpdateManager::getUpdateManager(const char* rootUrl, const char* serverListUrl) {
  // The URLs count only for the call that creates the instance; later calls return it unchanged. A
  // null argument makes this a mere lookup, which may return null.
  if (!s_instance && rootUrl && serverListUrl) s_instance = new UpdateManager(rootUrl, serverListUrl);
  return s_instance;
}

UpdateManager* getUpdateManager(const char* rootUrl, const char* serverListUrl) {
  return UpdateManager::getUpdateManager(rootUrl, serverListUrl);
}

void UpdateManager::destroy() {
  delete s_instance;
  // Reset so that hasInstance() turns false and a later call can create a new instance.
  s_instance = nullptr;
}

UpdateManager::UpdateManager(const char* rootUrl, const char* serverListUrl)
    : _assets(nullptr),
      _rootUrl(rootUrl),
      _serverListUrl(serverListUrl),
      _progress(0),
      _state(kUpdateConnect) {
  std::string storage = platform::FileUtils::getInstance()->getWritablePath();
  // The URLs stay empty here because they depend on the version; checkUpdate() sets them before
  // each check.
  _assets = new AssetsManager("", "", storage.c_str());
  _assets->setDelegate(this);
}

UpdateManager::~UpdateManager() {
  delete _assets;
}

bool UpdateManager::checkUpdate() {
  // Restarts the count for each package, since onProgress() only lets it rise: after 100 the next
  // package could not show 5 otherwise.
  _progress = 1;
  std::string v = _assets->getVersion();
  bool packaged = true;
  std::string hint;
  if (v.empty()) {
    // First run: the packaged version, without an editor's line break around it.
    unsigned long size = 0;
    unsigned char* data = platform::FileUtils::getInstance()->getFileData("version.txt", "r", &size);
    // Noted before the data is freed, so the hint can tell an empty version file from a missing
    // one.
    const bool found = data != nullptr;
    if (data) {
      v = trimmed(std::string(reinterpret_cast<char*>(data), size));
      delete[] data;
    }
    // White space alone also counts as no version.
    packaged = !v.empty();
    if (!packaged)
      hint = std::string("no version is recorded and ") +
             (found ? "the packaged version.txt is empty" : "version.txt is not among the packaged assets");
    platform::UserDefault* ud = platform::UserDefault::getInstance();
    ud->setStringForKey("current-version-code", v);
    if (!ud->flush())
      platform::engineLog("update: cannot record version %s in the user defaults: %s", v.c_str(),
                          std::strerror(errno));
  }
  // "<root><v>/packet.zip" and "<root><v>/version.txt".
  _assets->setPackageUrl((_rootUrl + v + "/packet.zip").c_str());
  _assets->setVersionFileUrl((_rootUrl + v + "/version.txt").c_str());
  // Runs only when a version was found, so the hint is still empty and nothing is lost by
  // assigning it. The cut to 64 characters keeps a wrong file's contents from flooding the
  // message.
  if (packaged && !update_reason::isVersionCode(v))
    hint = "the recorded version \"" + v.substr(0, 64) +
           "\" is not a version code: the packaged version.txt must hold only the game's version code";
  // Added to an earlier hint after "; ". The slash matters because the version is appended
  // directly: "root" and "1.2" would give "root1.2/packet.zip".
  if (!_rootUrl.empty() && _rootUrl.back() != '/')
    hint += std::string(hint.empty() ? "" : "; ") + "the root URL " + update_reason::shownUrl(_rootUrl) +
            " does not end in '/'";
  _assets->setCheckHint(hint, packaged ? kReasonNone : kReasonNoVersion);
  _assets->clearOutcome();
  // True means that update() was called, not that the package is installed. False leads to the
  // server list, whatever the reason.
  if (_assets->checkUpdate()) {
    _assets->update();
    return true;
  }
  _assets->downServerList(_serverListUrl.c_str(), kServerListFile);
  return false;
}

const UpdateOutcome& UpdateManager::getReason() const {
  return _assets->getOutcome();
}

const UpdateOutcome& UpdateManager::getServerListReason() const {
  return _assets->getServerListOutcome();
}

long long UpdateManager::getBytesDone() const {
  return _assets->getBytesDone();
}

long long UpdateManager::getBytesExpected() const {
  return _assets->getBytesExpected();
}

std::string UpdateManager::getTargetVersion() const {
  return _assets->getTargetVersion();
}

std::string UpdateManager::getVersion() const {
  return _assets->getVersion();
}

namespace {
// A limit's script name, the member it sets and the smallest value accepted. The member pointer
// lets setLimit() and getLimit() share one table.
struct LimitField {
  const char* name;
  unsigned AssetsManager::Limits::*field;
  double min;
};
const LimitField kLimitFields[] = {
    {"connectSeconds", &AssetsManager::Limits::connectSeconds, 1},
    {"checkMilliseconds", &AssetsManager::Limits::checkMilliseconds, 1},
    {"versionBytes", &AssetsManager::Limits::versionBytes, 16},
    {"stallSeconds", &AssetsManager::Limits::stallSeconds, 0},
    {"minBytesPerSecond", &AssetsManager::Limits::minBytesPerSecond, 0},
    {"serverListBytes", &AssetsManager::Limits::serverListBytes, 1},
};
}  // namespace

bool UpdateManager::setLimit(const std::string& name, double value) {
  for (const LimitField& f : kLimitFields) {
    if (name != f.name) continue;
    // The negated range test also refuses NaN, for which both comparisons are false. The upper
    // bound is the largest 32-bit unsigned value, and 2.5 fails because floor() gives 2.
    if (!(value >= f.min && value <= 4294967295.0) || value != std::floor(value)) return false;
    // A changed copy is handed back, so the other limits keep their values.
    AssetsManager::Limits l = _assets->getLimits();
    l.*f.field = static_cast<unsigned>(value);
    _assets->setLimits(l);
    return true;
  }
  return false;
}

bool UpdateManager::getLimit(const std::string& name, double* value) const {
  for (const LimitField& f : kLimitFields) {
    if (name != f.name) continue;
    *value = _assets->getLimits().*f.field;
    return true;
  }
  return false;
}

void UpdateManager::updateError(int) {}

void UpdateManager::onError(ErrorCode code) {
  // Codes 100 to 104 report steps rather than errors, and each maps to one state.
  switch (static_cast<int>(code)) {
    case 100:
      _state = kUpdateConnect;
      break;
    case 101:
      _state = kUpdateDowload;
      break;
    case 102:
      _state = kUpdateUncompress;
      break;
    case 103:
      _state = kUpdateServerlist;
      break;
    case 104:
      _state = kUpdateOver;
      break;
    default:
      if (code >= 0 && code <= 6) updateError(code);  // failures never move the state
      break;
  }
}

void UpdateManager::onProgress(int percent) {
  // Never backwards within one package (the check before it set 1).
  if (percent > _progress) _progress = percent;
}

void UpdateManager::onSuccess() {
  // Goes on with the next version in the chain, or with the server list when the check finds no
  // further package.
  checkUpdate();
}

void UpdateManager::onServerList() {
  _state = kUpdateOver;
}

void teardownUpdateManager() {
  // Null arguments cannot create an instance here, and destroy() does nothing harmful without one,
  // since deleting null has no effect.
  UpdateManager::getUpdateManager(nullptr, nullptr);
  UpdateManager::destroy();
}
