// The update manager: one instance, created by the scripts, destroyed at teardown.
#include "update/UpdateManager.h"

#include "app/modules.h"
#include "platform/file_utils.h"
#include "platform/user_default.h"

UpdateManager* UpdateManager::s_instance = nullptr;
const char* const UpdateManager::kServerListFile = "serverlist.lua";

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}
}  // namespace

UpdateManager* UpdateManager::getUpdateManager(const char* rootUrl, const char* serverListUrl) {
  if (!s_instance && rootUrl && serverListUrl) s_instance = new UpdateManager(rootUrl, serverListUrl);
  return s_instance;
}

UpdateManager* getUpdateManager(const char* rootUrl, const char* serverListUrl) {
  return UpdateManager::getUpdateManager(rootUrl, serverListUrl);
}

void UpdateManager::destroy() {
  delete s_instance;
  s_instance = nullptr;
}

UpdateManager::UpdateManager(const char* rootUrl, const char* serverListUrl)
    : _assets(nullptr),
      _rootUrl(rootUrl),
      _serverListUrl(serverListUrl),
      _progress(0),
      _state(kUpdateConnect) {
  std::string storage = platform::FileUtils::getInstance()->getWritablePath();
  _assets = new AssetsManager("", "", storage.c_str());
  _assets->setDelegate(this);
}

UpdateManager::~UpdateManager() {
  delete _assets;
}

bool UpdateManager::checkUpdate() {
  _progress = 1;
  std::string v = _assets->getVersion();
  if (v.empty()) {
    // First run: the packaged version, without an editor's line break around it.
    unsigned long size = 0;
    unsigned char* data = platform::FileUtils::getInstance()->getFileData("version.txt", "r", &size);
    if (data) {
      v = trimmed(std::string(reinterpret_cast<char*>(data), size));
      delete[] data;
    }
    platform::UserDefault* ud = platform::UserDefault::getInstance();
    ud->setStringForKey("current-version-code", v);
    ud->flush();
  }
  // "<root><v>/packet.zip" and "<root><v>/version.txt".
  _assets->setPackageUrl((_rootUrl + v + "/packet.zip").c_str());
  _assets->setVersionFileUrl((_rootUrl + v + "/version.txt").c_str());
  if (_assets->checkUpdate()) {
    _assets->update();
    return true;
  }
  _assets->downServerList(_serverListUrl.c_str(), kServerListFile);
  return false;
}

void UpdateManager::updateError(int) {}

void UpdateManager::onError(ErrorCode code) {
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
  _progress = percent;
}

void UpdateManager::onSuccess() {
  checkUpdate();
}

void UpdateManager::onServerList() {
  _state = kUpdateOver;
}

void teardownUpdateManager() {
  UpdateManager::getUpdateManager(nullptr, nullptr);
  UpdateManager::destroy();
}
