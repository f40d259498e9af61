// The asset downloader. Transfers and unpacking run on one worker at a time; the worker
// works on copies taken when it starts and reports only through the helper's locked
// message list, which the engine's thread drains one message per frame.
#include "update/AssetsManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/director.h"
#include "platform/file_utils.h"
#include "platform/user_default.h"
#include "update/HttpTransfer.h"
#include "update/PackageUnpacker.h"
#include "update/StorageFiles.h"
#include "update/UpdateSignature.h"
#include "update/VersionText.h"

namespace {
const char kCurrentVersionKey[] = "current-version-code";
const char kDownloadedVersionKey[] = "downloaded-version-code";
// The version check blocks the engine's thread, so it never waits long for a connection;
// the other transfers use the same limit unless one is set.
const unsigned kDefaultConnectSeconds = 10;
const size_t kSignatureLimit = 4096;

std::string withSlash(const char* path) {
  std::string s = path ? path : "";
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}
}  // namespace

const char* const AssetsManager::kPackageFile = ".update-package.zip";
const char* const AssetsManager::kPublicKeyAsset = "update.pub";

struct AssetsManager::UpdateJob {
  std::string packageUrl;
  std::string fromVersion;  // the recorded version the package starts from
  std::string version;      // the version it installs
  std::string downloadedVersion;
  std::string storagePath;
  std::string publicKey;
  unsigned connectTimeout;
  unsigned stallTimeout;
  std::unique_ptr<HttpTransfer> transfer;  // the handle kept by the version check
};

struct AssetsManager::ServerListJob {
  std::string url;
  std::string fileName;
  std::string storagePath;
  std::string publicKey;
  unsigned connectTimeout;
  unsigned stallTimeout;
};

// ---- Helper -------------------------------------------------------------------------

AssetsManager::Helper::Helper() : _messageQueue(new std::list<_Message*>()) {
  platform::Director::getInstance()->getScheduler()->scheduleUpdate(this, 0,
                                                                    [this](float dt) { update(dt); });
}

namespace {
void freeMessage(AssetsManager::_Message* msg) {
  if (msg->what == AssetsManager::kMessageProgress)
    delete static_cast<AssetsManager::ProgressMessage*>(msg->obj);
  else if (msg->what == AssetsManager::kMessageError)
    delete static_cast<AssetsManager::ErrorMessage*>(msg->obj);
  delete msg;
}
}  // namespace

AssetsManager::Helper::~Helper() {
  platform::Director::getInstance()->getScheduler()->unscheduleUpdate(this);
  for (_Message* m : *_messageQueue) freeMessage(m);
  delete _messageQueue;
}

void AssetsManager::Helper::sendMessage(_Message* msg) {
  std::lock_guard<std::mutex> lock(_messageQueueMutex);
  _messageQueue->push_back(msg);
}

size_t AssetsManager::Helper::pending() {
  std::lock_guard<std::mutex> lock(_messageQueueMutex);
  return _messageQueue->size();
}

void AssetsManager::Helper::update(float) {
  _Message* msg;
  {
    std::lock_guard<std::mutex> lock(_messageQueueMutex);
    if (_messageQueue->empty()) return;
    msg = _messageQueue->front();
    _messageQueue->pop_front();
  }
  // Nothing below touches the helper after the delegate call: a delegate may end the manager.
  switch (msg->what) {
    case kMessageUpdateSucceed:
      handleUpdateSucceed(msg);
      break;
    case kMessageRecordDownloadedVersion:
      static_cast<AssetsManager*>(msg->obj)->recordDownloadedVersion();
      break;
    case kMessageProgress: {
      ProgressMessage* p = static_cast<ProgressMessage*>(msg->obj);
      if (p->manager->_delegate) p->manager->_delegate->onProgress(p->percent);
      break;
    }
    case kMessageError: {
      ErrorMessage* e = static_cast<ErrorMessage*>(msg->obj);
      if (e->packageRejected) e->manager->handleRejectedPackage();
      if (e->manager->_delegate) e->manager->_delegate->onError(e->code);
      break;
    }
    case kMessageServerListSucceed:
      handleServerListSucceed(msg);
      break;
    default:
      break;
  }
  freeMessage(msg);
}

void AssetsManager::Helper::handleUpdateSucceed(_Message* msg) {
  static_cast<AssetsManager*>(msg->obj)->handleUpdateSucceed();
}

void AssetsManager::Helper::handleServerListSucceed(_Message* msg) {
  AssetsManager* m = static_cast<AssetsManager*>(msg->obj);
  m->setSearchPath();
  if (m->_delegate) m->_delegate->onServerList();
}

// ---- AssetsManager ------------------------------------------------------------------

AssetsManager::AssetsManager(const char* packageUrl, const char* versionFileUrl, const char* storagePath)
    : _storagePath(withSlash(storagePath)),
      _packageUrl(packageUrl ? packageUrl : ""),
      _versionFileUrl(versionFileUrl ? versionFileUrl : ""),
      _transfer(nullptr),
      _schedule(new Helper()),
      _connectionTimeout(0),
      _delegate(nullptr),
      _stallTimeout(HttpTransfer::kDefaultStallSeconds) {}

AssetsManager::~AssetsManager() {
  _abort = true;  // the worker's transfer or unpacking stops at its next block
  if (_tid.joinable()) _tid.join();
  delete _transfer;
  _schedule->release();
}

void AssetsManager::setStoragePath(const char* path) {
  _storagePath = withSlash(path);
}

bool AssetsManager::setPublicKey(const std::string& hex) {
  std::string raw;
  bool ok = update_sig::parsePublicKey(hex, &raw);
  _publicKey = ok ? raw : std::string();
  _publicKeyLoaded = ok;
  return ok;
}

void AssetsManager::loadPackagedPublicKey() {
  if (_publicKeyLoaded) return;
  // Packaged assets and the pack only: absolute search paths (the storage directory that
  // updates write, among them) are left out while the key is read.
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  std::vector<std::string> saved = fu->getSearchPaths();
  std::vector<std::string> packaged;
  for (const std::string& p : saved)
    if (!fu->isAbsolutePath(p)) packaged.push_back(p);
  fu->setSearchPaths(packaged);
  unsigned long size = 0;
  unsigned char* data = fu->getFileData(kPublicKeyAsset, "rb", &size);
  fu->setSearchPaths(saved);
  if (!data) return;
  std::string raw;
  if (update_sig::parsePublicKey(std::string(reinterpret_cast<char*>(data), size), &raw)) {
    _publicKey = raw;
    _publicKeyLoaded = true;
  }
  delete[] data;
}

std::string AssetsManager::getVersion() {
  return platform::UserDefault::getInstance()->getStringForKey(kCurrentVersionKey);
}

void AssetsManager::deleteVersion() {
  platform::UserDefault::getInstance()->setStringForKey(kCurrentVersionKey, "");
}

void AssetsManager::sendErrorMessage(ErrorCode code) {
  _Message* msg = new _Message();
  msg->what = kMessageError;
  msg->obj = new ErrorMessage{code, this, false};
  _schedule->sendMessage(msg);
}

bool AssetsManager::checkUpdate() {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartCheck);
  if (_versionFileUrl.empty()) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kBadUrl);
    return false;
  }
  std::unique_ptr<HttpTransfer> t(new HttpTransfer());
  if (!t->valid()) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kCreateHandle);
    return false;
  }
  t->setConnectTimeout(_connectionTimeout ? _connectionTimeout : kDefaultConnectSeconds);
  t->setStallTimeout(_stallTimeout);
  _version.clear();
  bool ok = t->get(_versionFileUrl, [this](const char* data, size_t n) {
    update_version::appendBlock(&_version, data, n);
    return true;
  });
  if (!ok || _version.empty()) {
    _version.clear();
    sendErrorMessage(AssetsManagerDelegateProtocol::kNetwork);
    return false;
  }
  _version = update_version::versionCode(_version);
  if (_version == getVersion()) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kNoNewVersion);
    setSearchPath();
    return false;
  }
  delete _transfer;  // an earlier check's handle
  _transfer = t.release();
  return true;
}

void AssetsManager::startWorker(std::thread* slot, std::function<void()> body) {
  if (slot->joinable()) slot->join();  // the previous worker has cleared the slot: it is ending
  _working = true;
  *slot = std::thread(std::move(body));
}

void AssetsManager::update() {
  if (_working) return;
  if (_versionFileUrl.empty() || _packageUrl.empty() || _packageUrl.find(".zip") == std::string::npos) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kBadUrl);
    return;
  }
  if (!checkUpdate()) return;
  _downloadedVersion = platform::UserDefault::getInstance()->getStringForKey(kDownloadedVersionKey);
  loadPackagedPublicKey();
  UpdateJob* job = new UpdateJob();
  job->packageUrl = _packageUrl;
  job->fromVersion = getVersion();
  job->version = _version;
  job->downloadedVersion = _downloadedVersion;
  job->storagePath = _storagePath;
  job->publicKey = _publicKey;
  job->connectTimeout = _connectionTimeout ? _connectionTimeout : kDefaultConnectSeconds;
  job->stallTimeout = _stallTimeout;
  job->transfer.reset(_transfer);
  _transfer = nullptr;
  _updatingVersion = _version;
  startWorker(&_tid, [this, job] { assetsManagerDownloadAndUncompress(job); });
}

void AssetsManager::downServerList(const char* url, const char* fileName) {
  _serverListUrl = url ? url : "";
  _serverListFile = fileName ? fileName : "";
  if (_working) return;
  loadPackagedPublicKey();
  ServerListJob* job = new ServerListJob();
  job->url = _serverListUrl;
  job->fileName = _serverListFile;
  job->storagePath = _storagePath;
  job->publicKey = _publicKey;
  job->connectTimeout = _connectionTimeout ? _connectionTimeout : kDefaultConnectSeconds;
  job->stallTimeout = _stallTimeout;
  startWorker(&_tid, [this, job] { assetsManagerDownloadServerList(job); });
}

void AssetsManager::finishWorker(_Message* last) {
  // The slot is free before the last message can be seen, so a delegate that reacts to it
  // (onSuccess starting the next check) may start the next worker.
  _working = false;
  if (last) _schedule->sendMessage(last);
}

namespace {
AssetsManager::_Message* errorMessage(AssetsManager* m, AssetsManager::ErrorCode code,
                                      bool rejected = false) {
  AssetsManager::_Message* msg = new AssetsManager::_Message();
  msg->what = AssetsManager::kMessageError;
  msg->obj = new AssetsManager::ErrorMessage{code, m, rejected};
  return msg;
}

AssetsManager::_Message* plainMessage(AssetsManager* m, int what) {
  AssetsManager::_Message* msg = new AssetsManager::_Message();
  msg->what = what;
  msg->obj = m;
  return msg;
}
}  // namespace

void AssetsManager::assetsManagerDownloadAndUncompress(UpdateJob* j) {
  std::unique_ptr<UpdateJob> job(j);
  _Message* last = nullptr;
  bool downloaded = true;
  if (job->downloadedVersion != job->version) {
    ErrorCode failure = AssetsManagerDelegateProtocol::kNetwork;
    downloaded = downLoad(job.get(), &failure);
    if (downloaded)
      _schedule->sendMessage(plainMessage(this, kMessageRecordDownloadedVersion));
    else
      last = errorMessage(this, failure);
  }
  job->transfer.reset();
  if (downloaded) {
    if (!verifyPackage(job.get())) {
      storage::removeFile(job->storagePath, kPackageFile);
      last = errorMessage(this, AssetsManagerDelegateProtocol::kVerify, true);
    } else if (!uncompress(job->storagePath)) {
      last = errorMessage(this, AssetsManagerDelegateProtocol::kUncompress);
    } else {
      last = plainMessage(this, kMessageUpdateSucceed);
    }
  }
  finishWorker(last);
}

bool AssetsManager::downLoad(UpdateJob* job, ErrorCode* failure) {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartDownload);
  int fd = storage::createFile(job->storagePath, kPackageFile);
  if (fd < 0) {
    *failure = AssetsManagerDelegateProtocol::kCreateFile;
    return false;
  }
  HttpTransfer* t = job->transfer.get();
  t->setAbortFlag(&_abort);
  t->setStallTimeout(job->stallTimeout);
  bool writeOk = true;
  int lastPercent = -1;
  bool ok = t->get(
      job->packageUrl, [&](const char* data, size_t n) { return writeOk = storage::writeAll(fd, data, n); },
      [&](long long now, long long total) {
        int percent =
            total > 0 ? static_cast<int>(static_cast<double>(now) / static_cast<double>(total) * 100) : 0;
        // Only a change is queued: the same values in the same order, without a flood.
        if (percent == lastPercent) return;
        lastPercent = percent;
        ProgressMessage* p = new ProgressMessage{percent, this};
        _Message* msg = new _Message();
        msg->what = kMessageProgress;
        msg->obj = p;
        _schedule->sendMessage(msg);
      });
  job->transfer.reset();
  bool closed = ::close(fd) == 0;
  if (!ok || !writeOk || !closed) {
    *failure = AssetsManagerDelegateProtocol::kNetwork;
    return false;
  }
  return true;
}

bool AssetsManager::fetchSmall(const std::string& url, unsigned connectTimeout, unsigned stallTimeout,
                               std::string* out, size_t limit) {
  HttpTransfer t;
  if (!t.valid()) return false;
  t.setAbortFlag(&_abort);
  t.setConnectTimeout(connectTimeout);
  t.setStallTimeout(stallTimeout);
  out->clear();
  return t.get(url, [&](const char* data, size_t n) {
    if (out->size() + n > limit) return false;
    out->append(data, n);
    return true;
  });
}

bool AssetsManager::verifyPackage(UpdateJob* job) {
  // A line feed inside a version would make the signed text ambiguous.
  if (job->publicKey.empty() || job->fromVersion.find('\n') != std::string::npos ||
      job->version.find('\n') != std::string::npos)
    return false;
  std::string sig, message;
  if (!fetchSmall(job->packageUrl + ".sig", job->connectTimeout, job->stallTimeout, &sig, kSignatureLimit))
    return false;
  if (!update_sig::readWithPrefix(job->storagePath + kPackageFile,
                                  update_sig::packagePrefix(job->fromVersion, job->version), &message))
    return false;
  return update_sig::verify(job->publicKey, sig, message);
}

bool AssetsManager::uncompress(const std::string& storagePath) {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartUncompress);
  return unpackPackage(storagePath + kPackageFile, storagePath, &_abort);
}

void AssetsManager::assetsManagerDownloadServerList(ServerListJob* j) {
  std::unique_ptr<ServerListJob> job(j);
  downLoadFile(job.get());
  finishWorker(plainMessage(this, kMessageServerListSucceed));
}

bool AssetsManager::downLoadFile(ServerListJob* job) {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartServerList);
  HttpTransfer t;
  if (!t.valid()) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kCreateHandle);
    return false;
  }
  // Fetched beside the list; the list is replaced only by a complete, signed one.
  const std::string tmpName = job->fileName + ".download";
  int fd = storage::isSafeName(job->fileName) ? storage::createFile(job->storagePath, tmpName) : -1;
  if (fd < 0) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kCreateFile);
    return false;
  }
  t.setAbortFlag(&_abort);
  t.setConnectTimeout(job->connectTimeout);
  t.setStallTimeout(job->stallTimeout);
  bool writeOk = true;
  bool ok =
      t.get(job->url, [&](const char* data, size_t n) { return writeOk = storage::writeAll(fd, data, n); });
  ok = ::close(fd) == 0 && ok && writeOk;
  if (!ok) {
    storage::removeFile(job->storagePath, tmpName);
    sendErrorMessage(AssetsManagerDelegateProtocol::kNetwork);
    return false;
  }
  std::string sig, message;
  bool verified =
      !job->publicKey.empty() &&
      fetchSmall(job->url + ".sig", job->connectTimeout, job->stallTimeout, &sig, kSignatureLimit) &&
      update_sig::readWithPrefix(job->storagePath + tmpName, update_sig::serverListPrefix(), &message) &&
      update_sig::verify(job->publicKey, sig, message);
  if (!verified || !storage::renameFile(job->storagePath, tmpName, job->fileName)) {
    storage::removeFile(job->storagePath, tmpName);
    sendErrorMessage(AssetsManagerDelegateProtocol::kVerify);
    return false;
  }
  return true;
}

void AssetsManager::handleUpdateSucceed() {
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  ud->setStringForKey(kCurrentVersionKey, _updatingVersion);
  ud->setStringForKey(kDownloadedVersionKey, "");
  ud->flush();
  setSearchPath();
  storage::removeFile(_storagePath, kPackageFile);
  if (_delegate) _delegate->onSuccess();
}

void AssetsManager::recordDownloadedVersion() {
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  ud->setStringForKey(kDownloadedVersionKey, _updatingVersion);
  ud->flush();
}

void AssetsManager::handleRejectedPackage() {
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  ud->setStringForKey(kDownloadedVersionKey, "");
  ud->flush();
}

bool AssetsManager::createDirectory(const char* path) {
  if (!path || !*path) return false;
  if (::mkdir(path, 0777) == 0) return true;
  struct stat st;
  return errno == EEXIST && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void AssetsManager::setSearchPath() {
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  std::vector<std::string> paths = fu->getSearchPaths();
  paths.insert(paths.begin(), _storagePath);
  fu->setSearchPaths(paths);
}
