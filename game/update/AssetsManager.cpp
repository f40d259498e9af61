// The asset downloader. Transfers and unpacking run on one worker at a time; the worker
// works on copies taken when it starts and reports only through the helper's locked
// message list, which the engine's thread drains one message per frame.
#include "update/AssetsManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/director.h"
#include "platform/engine_log.h"
#include "platform/file_utils.h"
#include "platform/user_default.h"
#include "update/HttpTransfer.h"
#include "update/PackageUnpacker.h"
#include "update/StorageFiles.h"
#include "update/UpdateInstall.h"
#include "update/UpdateSignature.h"
#include "update/VersionText.h"

namespace {
// UserDefault keys that outlive a restart. The first names the installed version, the second the
// version whose package arrived whole but is not installed yet. An empty second value tells
// recover() that a package file in storage may be deleted.
const char kCurrentVersionKey[] = "current-version-code";
const char kDownloadedVersionKey[] = "downloaded-version-code";
// Upper bound in bytes for a signature download. A server that answers with a large page makes the
// transfer fail with kTooLarge, which fetchSignature() reports as a malformed signature and not as
// a network error.
const size_t kSignatureLimit = 4096;

// Storage paths are joined to file names by plain concatenation, so they must end in a slash:
// "/data/up" becomes "/data/up/". Null and empty both give an empty string and not "/", so an
// unset path never turns into the root directory.
std::string withSlash(const char* path) {
  std::string s = path ? path : "";
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// A used-up disk quota (EDQUOT) counts as a full disk, because the player has to free space in
// both cases.
bool isNoSpace(int err) {
  return err == ENOSPC || err == EDQUOT;
}

// The reason for a failed transfer, from what the transfer saw.
int transferReason(const HttpTransfer& t) {
  // Failures without a case of their own, kTooLarge among them, end as kReasonNetwork. Callers for
  // which an oversized answer means something else test for kTooLarge before they call this.
  switch (t.failure()) {
    case HttpTransfer::kUnreachable:
      return kReasonUnreachable;
    case HttpTransfer::kStatus:
      return kReasonHttpStatus;
    case HttpTransfer::kBadUrl:
      return kReasonBadUrl;
    default:
      return kReasonNetwork;
  }
}

// 128 hex digits, as update-sign writes update.key.
bool looksLikeSecretKey(const std::string& text) {
  // Surrounding whitespace is left out of the count, so a trailing newline in the file does not
  // hide a key. For text of nothing but whitespace both positions are npos, and the test of b
  // returns before e is used in arithmetic.
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos || e + 1 - b != 2 * update_sig::kSecretKeyBytes) return false;
  std::string half;
  // Each half of 64 digits is put through the public key parser only to check that it is hex; the
  // parsed bytes are thrown away.
  return update_sig::parsePublicKey(text.substr(b, 64), &half) &&
         update_sig::parsePublicKey(text.substr(b + 64, 64), &half);
}

// Makes an empty version visible in log lines, as "(none)". Other values pass through unchanged
// and no quotation marks are added.
std::string quoted(const std::string& v) {
  return v.empty() ? std::string("(none)") : v;
}
}  // namespace

const char* const AssetsManager::kPackageFile = ".update-package.zip";
const char* const AssetsManager::kPublicKeyAsset = "update.pub";

// Everything the worker needs for one update, filled on the engine's thread in update() and then
// owned and deleted by the worker.
struct AssetsManager::UpdateJob {
  std::string packageUrl;
  std::string fromVersion;  // the recorded version the package starts from
  std::string version;      // the version it installs
  // When this equals the version to install, a whole package is expected in storage and the
  // download is skipped, provided its signature still matches.
  std::string downloadedVersion;
  std::string storagePath;
  // The parsed key as parsePublicKey() returns it, not the hex text.
  std::string publicKey;
  unsigned connectTimeout;
  Limits limits;
  std::unique_ptr<HttpTransfer> transfer;  // the handle kept by the version check
  bool downloadAnnounced = false;          // code 101 was sent
};

// The same arrangement for a server list download. The key may be empty here: the job still runs,
// and keyProblem then supplies the explanation for refusing the list.
struct AssetsManager::ServerListJob {
  std::string url;
  std::string fileName;
  std::string storagePath;
  std::string publicKey;
  std::string keyProblem;  // why there is no public key
  unsigned connectTimeout;
  Limits limits;
};

// ---- Helper -------------------------------------------------------------------------

AssetsManager::Helper::Helper() : _messageQueue(new std::list<_Message*>()) {
  // The scheduler calls update() once per frame, with this object as the key under which the
  // destructor cancels the callback.
  platform::Director::getInstance()->getScheduler()->scheduleUpdate(this, 0,
                                                                    [this](float dt) { update(dt); });
}

namespace {
// Only progress and error messages own their obj. In the other kinds obj is the manager itself and
// must not be deleted. A new kind of message with its own payload needs a branch here with the
// matching cast.
void freeMessage(AssetsManager::_Message* msg) {
  if (msg->what == AssetsManager::kMessageProgress)
    delete static_cast<AssetsManager::ProgressMessage*>(msg->obj);
  else if (msg->what == AssetsManager::kMessageError)
    delete static_cast<AssetsManager::ErrorMessage*>(msg->obj);
  // Reads nothing but the message, so it can run even after a delegate has ended the manager and
  // its helper.
  delete msg;
}
}  // namespace

AssetsManager::Helper::~Helper() {
  // Cancelled first, so no frame can call update() on a queue that is being freed. Messages still
  // waiting are deleted without being delivered.
  platform::Director::getInstance()->getScheduler()->unscheduleUpdate(this);
  for (_Message* m : *_messageQueue) freeMessage(m);
  delete _messageQueue;
}

// Called from the worker and from the engine's thread. Messages are delivered in the order they
// were added, and several callers depend on that.
void AssetsManager::Helper::sendMessage(_Message* msg) {
  std::lock_guard<std::mutex> lock(_messageQueueMutex);
  _messageQueue->push_back(msg);
}

// Takes the lock too, because the worker may be adding a message at the same moment.
size_t AssetsManager::Helper::pending() {
  std::lock_guard<std::mutex> lock(_messageQueueMutex);
  return _messageQueue->size();
}

void AssetsManager::Helper::update(float) {
  _Message* msg;
  {
    // The lock covers only taking the message off the list. A handler may lead back to
    // sendMessage(), for example when a delegate starts another update, and locking the same
    // std::mutex again on this thread would deadlock.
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
      // The worker asks for the record through a message, so UserDefault is written on the
      // engine's thread.
      static_cast<AssetsManager*>(msg->obj)->recordDownloadedVersion();
      break;
    case kMessageProgress: {
      ProgressMessage* p = static_cast<ProgressMessage*>(msg->obj);
      // The byte counts are refreshed by every progress message, but the delegate hears only of a
      // changed percentage: notify is false for messages that merely move the byte counts.
      p->manager->_bytesDone = p->done;
      p->manager->_bytesExpected = p->expected;
      if (p->notify && p->manager->_delegate) p->manager->_delegate->onProgress(p->percent);
      break;
    }
    case kMessageError: {
      ErrorMessage* e = static_cast<ErrorMessage*>(msg->obj);
      // The downloaded-version record is cleared before the delegate is told, so a delegate that
      // retries at once does not find a record for a package that was refused.
      if (e->packageRejected) e->manager->handleRejectedPackage();
      // The outcome is also stored before onError, so the delegate can read the reason during the
      // call. A message whose reason is kReasonNone leaves the stored outcome as it was.
      if (e->reason != kReasonNone)
        e->manager->noteFailure(e->reason, e->text, e->kept, e->kept == kKeptServerList);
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
  // The storage directory goes on the search path before the delegate is called, so the delegate
  // can open the list by its bare name. This also runs after a failed list download, whose error
  // message was queued earlier and has been delivered by then.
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
      _delegate(nullptr) {
  // Settles an install that was cut off in an earlier run before this object does anything else
  // with the storage directory. It needs _storagePath, which the initialiser list has set by now.
  recover();
}

AssetsManager::~AssetsManager() {
  _abort = true;  // the worker's transfer or unpacking stops at its next block
  // The worker uses this object and posts to _schedule until its last step, so it must have ended
  // before either goes away. Releasing the helper then drops the messages that no frame has
  // delivered.
  if (_tid.joinable()) _tid.join();
  delete _transfer;
  _schedule->release();
}

void AssetsManager::setStoragePath(const char* path) {
  // A worker that is already running keeps the path copied into its job.
  _storagePath = withSlash(path);
}

bool AssetsManager::setPublicKey(const std::string& hex) {
  std::string raw;
  bool ok = update_sig::parsePublicKey(hex, &raw);
  // A key that does not parse also discards the one set before. Since the loaded flag is then
  // false, the next update or list download tries the packaged key instead.
  _publicKey = ok ? raw : std::string();
  _publicKeyLoaded = ok;
  return ok;
}

void AssetsManager::loadPackagedPublicKey() {
  // A key set by setPublicKey() or read earlier wins. After a failure the flag stays false, so the
  // file is looked for again on the next call.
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
  // Restored straight after the read and before the first return below; otherwise a missing key
  // file would leave the game without its storage directory on the search path.
  fu->setSearchPaths(saved);
  if (!data) {
    _publicKeyProblem = std::string(kPublicKeyAsset) + " is not among the packaged assets";
    return;
  }
  // The buffer is copied with its size, without relying on a terminating zero, and can then be
  // freed on the next line for all the branches that follow.
  const std::string text(reinterpret_cast<char*>(data), size);
  delete[] data;
  std::string raw;
  if (update_sig::parsePublicKey(text, &raw)) {
    _publicKey = raw;
    _publicKeyLoaded = true;
    _publicKeyProblem.clear();
  } else if (looksLikeSecretKey(text)) {
    // The publisher's secret key shipped by mistake: it must be replaced, not just fixed here.
    _publicKeyProblem = std::string("the packaged ") + kPublicKeyAsset +
                        " is the secret key (update.key): ship " + kPublicKeyAsset +
                        " instead, never the secret key (a game that went out with it needs a "
                        "new key pair)";
  } else {
    _publicKeyProblem =
        std::string("the packaged ") + kPublicKeyAsset + " is not a public key (64 hex digits expected)";
  }
}

std::string AssetsManager::getVersion() {
  return platform::UserDefault::getInstance()->getStringForKey(kCurrentVersionKey);
}

// Only the record is emptied; the installed files stay. The next check then takes whatever
// non-empty version code the server announces as new.
void AssetsManager::deleteVersion() {
  platform::UserDefault::getInstance()->setStringForKey(kCurrentVersionKey, "");
}

void AssetsManager::recover() {
  if (_storagePath.empty()) return;
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  std::string recorded = getVersion(), from, to;
  // The recorded version is passed in so that the leftovers of an interrupted install can be
  // compared with it. The result says whether the install was undone or completed, and from and to
  // receive the versions involved.
  update_install::Recovery r = update_install::recover(_storagePath, recorded, &from, &to);
  if (r == update_install::Recovery::kRolledBack)
    platform::engineLog("update: an interrupted install of version %s was undone; version %s is in place",
                        quoted(to).c_str(), quoted(recorded).c_str());
  else if (r == update_install::Recovery::kRolledForward)
    platform::engineLog("update: finished the interrupted install of version %s", quoted(to).c_str());
  // A package that was never recorded as complete is a cut-off download: it only takes space.
  if (ud->getStringForKey(kDownloadedVersionKey).empty()) storage::removeFile(_storagePath, kPackageFile);
}

// Stores the reason and text where the scripts can ask for them, and logs them together with what
// is left on the device. The part about what was kept goes to the log only.
void AssetsManager::noteFailure(int reason, const std::string& text, Kept kept, bool serverList) {
  std::string what;
  switch (kept) {
    case kKeptNothing:
      what = "kept version " + quoted(getVersion()) + ", nothing installed";
      break;
    case kKeptPackage:
      what = "kept version " + quoted(getVersion()) + ", the downloaded package stays for the next attempt";
      break;
    case kKeptPackageDropped:
      what = "kept version " + quoted(getVersion()) + ", the package was deleted";
      break;
    case kKeptServerList:
      // Storage is asked at this moment whether an earlier list exists, so the log line holds for
      // a first download as well as for a refresh. Without a file name, "serverlist.lua" is looked
      // for.
      what = storage::kindOf(_storagePath, _serverListFile.empty() ? "serverlist.lua" : _serverListFile) ==
                     storage::Kind::kFile
                 ? "kept the earlier server list"
                 : "no server list in storage";
      break;
  }
  // Updates and server lists keep separate outcomes, so a failed list does not overwrite the
  // result of an update.
  UpdateOutcome& o = serverList ? _listOutcome : _outcome;
  o.reason = reason;
  o.text = text;
  platform::engineLog("update: %s; %s", text.c_str(), what.c_str());
}

// State changes such as kStartCheck travel the same way as errors, so the delegate gets both
// through onError in the order they happened. No text is attached; callers that have one call
// noteFailure() themselves.
void AssetsManager::sendErrorMessage(ErrorCode code) {
  _Message* msg = new _Message();
  msg->what = kMessageError;
  ErrorMessage* e = new ErrorMessage();
  e->code = code;
  e->manager = this;
  e->packageRejected = false;
  msg->obj = e;
  _schedule->sendMessage(msg);
}

// Blocks the caller until the version text has arrived or a limit is hit. Codes for the delegate
// are queued and arrive in later frames, while the outcome is set before this returns. True means
// that a new version is in _version and the transfer handle is in _transfer.
bool AssetsManager::checkUpdate() {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartCheck);
  auto failed = [&](int reason, const std::string& why) {
    std::string text = "version check " + update_reason::shownUrl(_versionFileUrl) + ": " + why;
    // A hint, when set, is added to the text, and its reason replaces the one found here.
    if (!_checkHint.empty()) text += " (" + _checkHint + ")";
    noteFailure(_checkHintReason != kReasonNone ? _checkHintReason : reason, text, kKeptNothing, false);
  };
  if (_versionFileUrl.empty()) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kBadUrl);
    failed(kReasonBadUrl, "no version file URL");
    return false;
  }
  std::unique_ptr<HttpTransfer> t(new HttpTransfer());
  if (!t->valid()) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kCreateHandle);
    failed(kReasonCreateHandle, "no transfer handle");
    return false;
  }
  // This runs on the engine's thread: bounded in time and size.
  unsigned connect = _connectionTimeout ? _connectionTimeout : _limits.connectSeconds;
  t->setConnectTimeout(connect);
  t->setTimeLimit(_limits.checkMilliseconds);
  t->setMaxBytes(_limits.versionBytes);
  t->setStallTimeout(_limits.stallSeconds);
  _version.clear();
  bool html = false;
  bool ok = t->get(_versionFileUrl, [&](const char* data, size_t n) {
    // Returning true lets the transfer go on even when the block looks like HTML; the byte and
    // time limits end it if the page is long. The flag only selects the wording of the error
    // below.
    if (update_version::appendBlock(&_version, data, n)) html = true;
    return true;
  });
  if (!ok || _version.empty()) {
    _version.clear();
    sendErrorMessage(AssetsManagerDelegateProtocol::kNetwork);
    // An oversized answer did arrive, so it is reported as a bad version text and not as a network
    // problem.
    if (!ok && t->failure() == HttpTransfer::kTooLarge)
      failed(kReasonBadVersion, "the version text is " + t->error());
    else if (!ok)
      failed(transferReason(*t), t->error());
    else
      failed(kReasonBadVersion, html ? "an HTML page, not a version" : "the version text is empty");
    return false;
  }
  _version = update_version::versionCode(_version);
  // Versions are compared for equality, not order: with "1.2" recorded, an announced "1.1" counts
  // as new, so the server can also move players back.
  if (_version == getVersion()) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kNoNewVersion);
    setSearchPath();
    // Reached when nothing is recorded and the text yields no code: both sides are empty and
    // therefore equal, which must not be reported as up to date.
    if (_version.empty()) {
      failed(kReasonBadVersion, "the version text holds no version code");
    } else if (_checkHintReason != kReasonNone) {
      failed(_checkHintReason, "the server announces version " + _version);
    } else {
      _outcome.reason = kReasonUpToDate;
      _outcome.text = "version " + _version + " is the newest";
    }
    return false;
  }
  // Clears the result of an earlier attempt, so an old failure is not shown beside the new
  // version.
  _outcome = UpdateOutcome();
  delete _transfer;  // an earlier check's handle
  // The handle is kept so that update() can pass it to the worker, which fetches the package with
  // it.
  _transfer = t.release();
  return true;
}

void AssetsManager::startWorker(std::thread* slot, std::function<void()> body) {
  // Assigning to a std::thread that is still joinable ends the program, so a finished worker must
  // be joined first. The wait is short because callers get here only after _working was cleared.
  if (slot->joinable()) slot->join();  // the previous worker has cleared the slot: it is ending
  // Set before the thread exists. Set afterwards, it could overwrite the false that a very quick
  // worker has already stored in finishWorker().
  _working = true;
  *slot = std::thread(std::move(body));
}

void AssetsManager::update() {
  if (_working) return;
  // ".zip" may stand anywhere in the URL, so "pack.zip?v=2" passes.
  if (_versionFileUrl.empty() || _packageUrl.empty() || _packageUrl.find(".zip") == std::string::npos) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kBadUrl);
    noteFailure(kReasonBadUrl, "package URL " + update_reason::shownUrl(_packageUrl) + ": not a .zip URL",
                kKeptNothing, false);
    return;
  }
  // A failure from here on, after a new version was announced, is a failed download.
  auto failDownload = [&](ErrorCode code, int reason, const std::string& text) {
    sendErrorMessage(AssetsManagerDelegateProtocol::kStartDownload);
    sendErrorMessage(code);
    noteFailure(reason, text, kKeptNothing, false);
  };
  if (!checkUpdate()) {
    // The check has reported why; the state still has to show a failed download.
    sendErrorMessage(AssetsManagerDelegateProtocol::kStartDownload);
    // update() had a reason to run, yet its own check found the installed version. The outcome is
    // turned into a failure so that it agrees with the failed-download state just sent.
    if (_outcome.reason == kReasonUpToDate)
      noteFailure(kReasonNetwork, "the announced version changed between two checks; check again",
                  kKeptNothing, false);
    return;
  }
  if (!update_reason::isVersionCode(_version)) {
    failDownload(AssetsManagerDelegateProtocol::kNetwork, kReasonBadVersion,
                 "version check " + update_reason::shownUrl(_versionFileUrl) + ": \"" +
                     _version.substr(0, 64) + "\" is not a version code");
    return;
  }
  _updatingVersion = _version;
  // A missing key stops the update here, before the worker starts and before anything is
  // downloaded.
  loadPackagedPublicKey();
  if (_publicKey.empty()) {
    failDownload(AssetsManagerDelegateProtocol::kVerify, kReasonNoKey, "no trust key: " + _publicKeyProblem);
    return;
  }
  _downloadedVersion = platform::UserDefault::getInstance()->getStringForKey(kDownloadedVersionKey);
  // A raw pointer, because std::function needs a copyable callable and a lambda holding a
  // unique_ptr is not copyable. The worker takes ownership in its first statement.
  UpdateJob* job = new UpdateJob();
  job->packageUrl = _packageUrl;
  job->fromVersion = getVersion();
  job->version = _version;
  job->downloadedVersion = _downloadedVersion;
  job->storagePath = _storagePath;
  job->publicKey = _publicKey;
  job->connectTimeout = _connectionTimeout ? _connectionTimeout : _limits.connectSeconds;
  job->limits = _limits;
  job->transfer.reset(_transfer);
  // The job owns the handle now. Left in place, the pointer would be deleted a second time by the
  // destructor or the next check.
  _transfer = nullptr;
  _updatingVersion = _version;
  _bytesDone = _bytesExpected = 0;
  startWorker(&_tid, [this, job] { assetsManagerDownloadAndUncompress(job); });
}

// While a worker runs, only the stored URL and file name change and no download is started.
void AssetsManager::downServerList(const char* url, const char* fileName) {
  _serverListUrl = url ? url : "";
  _serverListFile = fileName ? fileName : "";
  if (_working) return;
  // No check for an empty key here: downLoadFile() refuses the list later and names the problem in
  // its message.
  loadPackagedPublicKey();
  _listOutcome = UpdateOutcome();
  ServerListJob* job = new ServerListJob();
  job->url = _serverListUrl;
  job->fileName = _serverListFile;
  job->storagePath = _storagePath;
  job->publicKey = _publicKey;
  job->keyProblem = _publicKeyProblem;
  job->connectTimeout = _connectionTimeout ? _connectionTimeout : _limits.connectSeconds;
  job->limits = _limits;
  startWorker(&_tid, [this, job] { assetsManagerDownloadServerList(job); });
}

void AssetsManager::finishWorker(_Message* last) {
  // The slot is free before the last message can be seen, so a delegate that reacts to it
  // (onSuccess starting the next check) may start the next worker.
  _working = false;
  if (last) _schedule->sendMessage(last);
}

namespace {
// With rejected set, the engine's thread clears the downloaded-version record when it handles the
// message. It goes with a package that must not be used again.
AssetsManager::_Message* errorMessage(AssetsManager* m, AssetsManager::ErrorCode code, int reason,
                                      const std::string& text, AssetsManager::Kept kept,
                                      bool rejected = false) {
  AssetsManager::_Message* msg = new AssetsManager::_Message();
  msg->what = AssetsManager::kMessageError;
  AssetsManager::ErrorMessage* e = new AssetsManager::ErrorMessage();
  e->code = code;
  e->manager = m;
  e->packageRejected = rejected;
  e->reason = reason;
  e->text = text;
  e->kept = kept;
  msg->obj = e;
  return msg;
}

AssetsManager::_Message* plainMessage(AssetsManager* m, int what) {
  AssetsManager::_Message* msg = new AssetsManager::_Message();
  msg->what = what;
  msg->obj = m;
  return msg;
}
}  // namespace

// Runs on the worker: signature, package if needed, check, unpacking. The first failure becomes
// the last message and the later steps are skipped. Success means only that the files are staged;
// the switch to the new version waits for handleUpdateSucceed() on the engine's thread.
void AssetsManager::assetsManagerDownloadAndUncompress(UpdateJob* j) {
  std::unique_ptr<UpdateJob> job(j);
  _Message* last = nullptr;
  const bool kept = job->downloadedVersion == job->version;
  // Every failure before unpacking starts is a failed download (state 1 for the scripts).
  auto fail = [&](_Message* m) {
    // The start code is sent only if downLoad() has not sent it already, so the delegate sees it
    // before the error and not twice.
    if (!job->downloadAnnounced) sendErrorMessage(AssetsManagerDelegateProtocol::kStartDownload);
    job->downloadAnnounced = true;
    last = m;
  };
  // The signature first: without one there is nothing worth downloading.
  std::string sig;
  _Message* sigFailure = fetchSignature(job.get(), &sig);
  bool download = !kept;
  // The signature covers both ends of the step, so a package kept for 1.1 -> 1.3 does not pass as
  // one for 1.2 -> 1.3.
  if (!sigFailure && kept &&
      update_sig::verifyFile(job->publicKey, sig, update_sig::packagePrefix(job->fromVersion, job->version),
                             job->storagePath + kPackageFile) != update_sig::Check::kGood) {
    // The kept package is gone or is not what is published now (republished after a failed
    // unpack, say): it is downloaded again right away.
    storage::removeFile(job->storagePath, kPackageFile);
    download = true;
  }
  if (sigFailure) {
    fail(sigFailure);
  } else if (download) {
    _Message* dlFailure = downLoad(job.get());
    if (dlFailure)
      fail(dlFailure);
    else
      _schedule->sendMessage(plainMessage(this, kMessageRecordDownloadedVersion));
  }
  job->transfer.reset();
  // The request to record the download was queued before this check. If the package is refused
  // below, the error message comes later in the list and clears the record again.
  if (!last) {
    const std::string pkg = job->storagePath + kPackageFile;
    update_sig::Check c =
        !download ? update_sig::Check::kGood  // the kept package, checked above
                  : update_sig::verifyFile(job->publicKey, sig,
                                           update_sig::packagePrefix(job->fromVersion, job->version), pkg);
    const std::string where = "package " + update_reason::shownUrl(job->packageUrl);
    if (c == update_sig::Check::kUnreadable) {
      fail(errorMessage(this, AssetsManagerDelegateProtocol::kUncompress, kReasonUnpack,
                        where + ": the kept package " + kPackageFile + " cannot be read", kKeptPackageDropped,
                        true));
    } else if (c != update_sig::Check::kGood) {
      storage::removeFile(job->storagePath, kPackageFile);
      fail(errorMessage(this, AssetsManagerDelegateProtocol::kVerify, kReasonSignature,
                        where + ": the signature does not match the step " + job->fromVersion + " -> " +
                            job->version + " (signed with another key than " + kPublicKeyAsset +
                            ", for another step, or the package changed after signing)",
                        kKeptPackageDropped, true));
    } else {
      UnpackReport report;
      if (!uncompress(job.get(), &report)) {
        std::string text =
            where + ": cannot unpack" + (report.entry.empty() ? "" : " " + report.entry) + ": " + report.why;
        last = errorMessage(this, AssetsManagerDelegateProtocol::kUncompress,
                            isNoSpace(report.error) ? kReasonNoSpace : kReasonUnpack, text, kKeptPackage);
      } else {
        // Both fields are written before the success message is queued. The list's mutex then
        // makes them visible to the engine's thread, which reads them when it handles that
        // message.
        _staged = report;
        _stagedFrom = job->fromVersion;
        last = plainMessage(this, kMessageUpdateSucceed);
      }
    }
  }
  finishWorker(last);
}

// Returns null when a well-formed signature is in sig, otherwise the error message to send. A kept
// package survives network trouble but is deleted when the server has no usable signature for it.
AssetsManager::_Message* AssetsManager::fetchSignature(UpdateJob* job, std::string* sig) {
  const bool kept = job->downloadedVersion == job->version;
  const std::string url = job->packageUrl + ".sig";
  const std::string where = "signature " + update_reason::shownUrl(url);
  HttpTransfer t;
  if (!fetchSmall(url, job->connectTimeout, job->limits.stallSeconds, sig, kSignatureLimit, &t)) {
    // 404 and 410 say that the file is not there. Other statuses, such as 503, may pass, so they
    // fall through to the network error below and the kept package stays.
    if (t.failure() == HttpTransfer::kStatus && (t.status() == 404 || t.status() == 410)) {
      if (kept) storage::removeFile(job->storagePath, kPackageFile);
      return errorMessage(this, AssetsManagerDelegateProtocol::kVerify, kReasonSignatureMissing,
                          where + ": not on the server (" + t.error() + ")",
                          kept ? kKeptPackageDropped : kKeptNothing, kept);
    }
    if (t.failure() == HttpTransfer::kTooLarge) {
      if (kept) storage::removeFile(job->storagePath, kPackageFile);
      return errorMessage(this, AssetsManagerDelegateProtocol::kVerify, kReasonSignatureMalformed,
                          where + ": not a signature (" + t.error() + ")",
                          kept ? kKeptPackageDropped : kKeptNothing, kept);
    }
    return errorMessage(this, AssetsManagerDelegateProtocol::kNetwork, transferReason(t),
                        where + ": " + t.error(), kept ? kKeptPackage : kKeptNothing);
  }
  std::string raw;
  // Checks the form only, so a bad signature is found before a large package is fetched. The match
  // with the package is tested later with the original text.
  if (!update_sig::parseSignature(*sig, &raw)) {
    if (kept) storage::removeFile(job->storagePath, kPackageFile);
    return errorMessage(this, AssetsManagerDelegateProtocol::kVerify, kReasonSignatureMalformed,
                        where + ": not a signature (128 lowercase hex digits expected)",
                        kept ? kKeptPackageDropped : kKeptNothing, kept);
  }
  return nullptr;
}

AssetsManager::_Message* AssetsManager::downLoad(UpdateJob* job) {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartDownload);
  job->downloadAnnounced = true;
  const std::string where = "package " + update_reason::shownUrl(job->packageUrl);
  int fd = storage::createFile(job->storagePath, kPackageFile);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    return errorMessage(
        this, AssetsManagerDelegateProtocol::kCreateFile, isNoSpace(err) ? kReasonNoSpace : kReasonCreateFile,
        where + ": cannot create " + job->storagePath + kPackageFile + ": " + std::strerror(err),
        kKeptNothing);
  }
  HttpTransfer* t = job->transfer.get();
  // The handle comes from the version check: none of its bounds apply to a package.
  t->setTimeLimit(0);
  t->setMaxBytes(0);
  // Lets the destructor stop a long download; without it, joining the worker could last as long as
  // the transfer.
  t->setAbortFlag(&_abort);
  t->setConnectTimeout(job->connectTimeout);
  t->setStallTimeout(job->limits.stallSeconds);
  t->setMinRate(job->limits.minBytesPerSecond);
  bool writeOk = true;
  int writeErr = 0;
  // No real percentage equals -1, so the first callback is always sent, even at 0 percent.
  int lastPercent = -1;
  long long lastDone = -1;
  auto lastSent = std::chrono::steady_clock::now();
  bool ok = t->get(
      job->packageUrl,
      [&](const char* data, size_t n) {
        writeOk = storage::writeAll(fd, data, n);
        // Kept here because closing the file and cleaning up the transfer may change errno before
        // the message is built.
        if (!writeOk) writeErr = errno;
        return writeOk;
      },
      [&](long long now, long long total) {
        // 50 of 200 bytes gives 25. The total may be unknown, and then 0 is reported throughout
        // while the byte counts still move.
        int percent =
            total > 0 ? static_cast<int>(static_cast<double>(now) / static_cast<double>(total) * 100) : 0;
        // A percentage change is reported; between them the byte counts at most 4 times a second,
        // so the one-per-frame delivery never falls behind.
        auto when = std::chrono::steady_clock::now();
        bool changed = percent != lastPercent;
        if (!changed && (now == lastDone || when - lastSent < std::chrono::milliseconds(250))) return;
        lastPercent = percent;
        lastDone = now;
        lastSent = when;
        ProgressMessage* p = new ProgressMessage{percent, this, now, total, changed};
        _Message* msg = new _Message();
        msg->what = kMessageProgress;
        msg->obj = p;
        _schedule->sendMessage(msg);
      });
  // Error text and reason are copied out before the handle is destroyed two lines below.
  const std::string transferError = t->error();
  const int reason = transferReason(*t);
  job->transfer.reset();
  // Some file systems report a failed write only on close, so a close error counts as an
  // incomplete package too.
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (ok && writeOk && !closeErr) return nullptr;
  // A package that did not arrive whole is never resumed: it only takes space.
  storage::removeFile(job->storagePath, kPackageFile);
  // A disk error outranks the transfer's own error: the transfer stops because the write callback
  // returned false, so its message would hide the cause.
  int err = writeErr ? writeErr : closeErr;
  if (err)
    return errorMessage(
        this, AssetsManagerDelegateProtocol::kNetwork, isNoSpace(err) ? kReasonNoSpace : kReasonCreateFile,
        where + ": cannot write " + job->storagePath + kPackageFile + ": " + std::strerror(err),
        kKeptNothing);
  return errorMessage(this, AssetsManagerDelegateProtocol::kNetwork, reason, where + ": " + transferError,
                      kKeptNothing);
}

// Fetches a short text into memory. On failure out may hold part of the answer, so callers use it
// only after true; t stays with the caller, who reads the status and error from it.
bool AssetsManager::fetchSmall(const std::string& url, unsigned connectTimeout, unsigned stallTimeout,
                               std::string* out, size_t limit, HttpTransfer* t) {
  if (!t->valid()) return false;
  t->setAbortFlag(&_abort);
  t->setConnectTimeout(connectTimeout);
  t->setStallTimeout(stallTimeout);
  t->setMaxBytes(limit);
  out->clear();
  return t->get(url, [&](const char* data, size_t n) {
    out->append(data, n);
    return true;
  });
}

bool AssetsManager::uncompress(UpdateJob* job, UnpackReport* report) {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartUncompress);
  return update_install::stage(job->storagePath + kPackageFile, job->storagePath, &_abort, report);
}

void AssetsManager::assetsManagerDownloadServerList(ServerListJob* j) {
  std::unique_ptr<ServerListJob> job(j);
  downLoadFile(job.get());
  // Sent whether or not the list was replaced. A failure has queued its own message before this
  // one, so the delegate gets onError first and then onServerList.
  finishWorker(plainMessage(this, kMessageServerListSucceed));
}

bool AssetsManager::downLoadFile(ServerListJob* job) {
  sendErrorMessage(AssetsManagerDelegateProtocol::kStartServerList);
  const std::string where = "server list " + update_reason::shownUrl(job->url);
  auto fail = [&](ErrorCode code, const std::string& why) {
    _schedule->sendMessage(errorMessage(this, code, kReasonServerList, where + ": " + why, kKeptServerList));
    return false;
  };
  HttpTransfer t;
  if (!t.valid()) return fail(AssetsManagerDelegateProtocol::kCreateHandle, "no transfer handle");
  // Fetched beside the list; the list is replaced only by a complete, signed one.
  const std::string tmpName = job->fileName + ".download";
  int fd = storage::isSafeName(job->fileName) ? storage::createFile(job->storagePath, tmpName) : -1;
  if (fd < 0)
    return fail(AssetsManagerDelegateProtocol::kCreateFile,
                "cannot create " + job->storagePath + tmpName + ": " + std::strerror(errno));
  t.setAbortFlag(&_abort);
  t.setConnectTimeout(job->connectTimeout);
  t.setStallTimeout(job->limits.stallSeconds);
  t.setMinRate(job->limits.minBytesPerSecond);
  t.setMaxBytes(job->limits.serverListBytes);
  bool writeOk = true;
  int writeErr = 0;
  bool ok = t.get(job->url, [&](const char* data, size_t n) {
    writeOk = storage::writeAll(fd, data, n);
    if (!writeOk) writeErr = errno;
    return writeOk;
  });
  // A close error is recorded only if no write failed earlier, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && !writeErr) writeErr = errno;
  if (!ok || !writeOk || writeErr) {
    storage::removeFile(job->storagePath, tmpName);
    return fail(
        AssetsManagerDelegateProtocol::kNetwork,
        writeErr ? "cannot write " + job->storagePath + tmpName + ": " + std::strerror(writeErr) : t.error());
  }
  const std::string sigUrl = job->url + ".sig";
  std::string sig;
  HttpTransfer st;
  // Starts as a mismatch, so the paths that never reach verifyFile() cannot reach the rename
  // either.
  update_sig::Check c = update_sig::Check::kMismatch;
  std::string why;
  if (job->publicKey.empty()) {
    why = "cannot be checked: no trust key (" + job->keyProblem + ")";
  } else if (!fetchSmall(sigUrl, job->connectTimeout, job->limits.stallSeconds, &sig, kSignatureLimit, &st)) {
    why = st.failure() == HttpTransfer::kStatus && (st.status() == 404 || st.status() == 410)
              ? "unsigned (" + update_reason::shownUrl(sigUrl) + ": " + st.error() + ")"
              : "signature " + update_reason::shownUrl(sigUrl) + ": " + st.error();
  } else {
    c = update_sig::verifyFile(job->publicKey, sig, update_sig::serverListPrefix(),
                               job->storagePath + tmpName);
    if (c == update_sig::Check::kMalformed)
      why = "signature " + update_reason::shownUrl(sigUrl) + ": not a signature";
    else if (c != update_sig::Check::kGood)
      why = std::string("the signature does not match (signed with another key than ") + kPublicKeyAsset +
            ", or the list changed after signing)";
  }
  // The rename is tried only after a good signature. An empty why therefore means that the rename
  // itself failed, and errno is read before removeFile() can change it.
  if (c != update_sig::Check::kGood || !storage::renameFile(job->storagePath, tmpName, job->fileName)) {
    if (why.empty()) why = "cannot replace " + job->fileName + ": " + std::strerror(errno);
    storage::removeFile(job->storagePath, tmpName);
    return fail(AssetsManagerDelegateProtocol::kVerify, why);
  }
  return true;
}

void AssetsManager::handleUpdateSucceed() {
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  // Copied to locals, so the record function and the log below use the same two versions
  // throughout.
  const std::string from = _stagedFrom, to = _updatingVersion;
  update_install::Failure failure;
  // The switch and the record happen here, between two frames, so the game never reads a
  // mix of two versions.
  bool ok = update_install::commit(
      _storagePath, from, to, _staged,
      [&] {
        // Both records change together: the new version becomes current and no package is waiting
        // any more. If they cannot be written to disk, the old values are put back in memory and
        // false tells commit() that the record failed.
        ud->setStringForKey(kCurrentVersionKey, to);
        ud->setStringForKey(kDownloadedVersionKey, "");
        if (ud->flush()) return true;
        int err = errno;
        ud->setStringForKey(kCurrentVersionKey, from);
        ud->setStringForKey(kDownloadedVersionKey, to);
        // Setting the two strings back may change errno, and the caller needs the error of the
        // flush, for instance to recognise a full disk.
        errno = err;
        return false;
      },
      &failure);
  // The report belongs to one install attempt and is dropped whether or not it succeeded.
  _staged = UnpackReport();
  if (!ok) {
    // A full disk is tested first. The other two are told apart by the word "record" in the
    // failure text, so changing that wording in the installer changes the reason given here.
    int reason = isNoSpace(failure.error)                          ? kReasonNoSpace
                 : failure.why.find("record") != std::string::npos ? kReasonSettings
                                                                   : kReasonUnpack;
    noteFailure(reason, "installing version " + to + ": " + failure.why, kKeptPackage, false);
    if (_delegate) _delegate->onError(AssetsManagerDelegateProtocol::kUncompress);
    return;
  }
  platform::engineLog("update: installed version %s (from %s)", to.c_str(), quoted(from).c_str());
  setSearchPath();
  // Deleted only after the install is recorded. On failure the package stays, so the next attempt
  // can unpack it without a download.
  storage::removeFile(_storagePath, kPackageFile);
  // Last statement on purpose: the delegate may end the manager, so no member may be used after
  // it.
  if (_delegate) _delegate->onSuccess();
}

void AssetsManager::recordDownloadedVersion() {
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  // From now on the package counts as whole: recover() leaves it in place and the next update()
  // for the same version skips the download.
  ud->setStringForKey(kDownloadedVersionKey, _updatingVersion);
  if (!ud->flush())
    platform::engineLog("update: cannot record the downloaded version %s: %s; a restart downloads it again",
                        _updatingVersion.c_str(), std::strerror(errno));
}

void AssetsManager::handleRejectedPackage() {
  platform::UserDefault* ud = platform::UserDefault::getInstance();
  ud->setStringForKey(kDownloadedVersionKey, "");
  if (!ud->flush())
    platform::engineLog("update: cannot clear the downloaded version: %s", std::strerror(errno));
}

// Creates the last directory of the path only; its parents must exist. A directory that is already
// there counts as success.
bool AssetsManager::createDirectory(const char* path) {
  if (!path || !*path) return false;
  if (::mkdir(path, 0777) == 0) return true;
  struct stat st;
  // errno is tested before lstat() can change it. lstat() does not follow links, so a symbolic
  // link to a directory gives false, as does a plain file of that name.
  return errno == EEXIST && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void AssetsManager::setSearchPath() {
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  std::vector<std::string> paths = fu->getSearchPaths();
  // Already first: every check would otherwise add one more copy.
  if (!paths.empty() && paths.front() == _storagePath) return;
  // First place makes files in storage win over packaged files of the same name, which is how
  // installed updates take effect.
  paths.insert(paths.begin(), _storagePath);
  fu->setSearchPaths(paths);
}
