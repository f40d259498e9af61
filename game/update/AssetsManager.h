// The asset downloader: version check, package download and unpacking into the storage
// directory, and the server list, reported to a delegate one message per frame.
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ref.h"
#include "update/PackageUnpacker.h"
#include "update/UpdateReason.h"

class HttpTransfer;

class AssetsManagerDelegateProtocol {
 public:
  // Codes below 100 are failures and outcomes, from 100 up a phase has started.
  enum ErrorCode {
    kCreateFile = 0,    // the output file of a download cannot be created
    kNetwork = 1,       // a transfer failed, or the version file held no version
    kNoNewVersion = 2,  // the server's version is the recorded one
    kUncompress = 3,    // unpacking failed
    kCreateHandle = 4,  // no transfer handle
    kBadUrl = 5,        // version file URL empty, package URL empty or without ".zip"
    kVerify = 6,        // no key, or a missing, malformed or wrong signature
    kStartCheck = 100,
    kStartDownload = 101,
    kStartUncompress = 102,
    kStartServerList = 103,
  };

  virtual void onError(ErrorCode code) { (void)code; }
  virtual void onProgress(int percent) { (void)percent; }
  virtual void onSuccess() {}
  virtual void onServerList() {}

 protected:
  ~AssetsManagerDelegateProtocol() = default;
};

class AssetsManager {
 public:
  typedef AssetsManagerDelegateProtocol::ErrorCode ErrorCode;

  // The fixed name of the downloaded package inside the storage directory.
  static const char* const kPackageFile;
  // The packaged asset that holds the publisher's public key.
  static const char* const kPublicKeyAsset;

  struct _Message {
    int what = 0;
    void* obj = nullptr;
  };
  enum MessageType {
    kMessageUpdateSucceed = 0,
    kMessageRecordDownloadedVersion = 1,
    kMessageProgress = 2,
    kMessageError = 3,
    kMessageServerListSucceed = 4,
  };
  struct ProgressMessage {
    int percent;
    AssetsManager* manager;
    long long done = 0;      // bytes of the package received so far
    long long expected = 0;  // bytes announced, 0 while unknown
    bool notify = true;      // false: only the byte counts moved
  };
  // What is left in place after a failure, for the report.
  enum Kept { kKeptNothing, kKeptPackage, kKeptPackageDropped, kKeptServerList };
  struct ErrorMessage {
    ErrorCode code = AssetsManagerDelegateProtocol::kNetwork;
    AssetsManager* manager = nullptr;
    bool packageRejected = false;  // its download no longer counts: the package is gone
    int reason = kReasonNone;      // kReasonNone: a phase start, nothing to report
    std::string text;
    Kept kept = kKeptNothing;
  };

  // Bounds of the transfers. A time of 0 or a size of 0 means no limit.
  struct Limits {
    unsigned connectSeconds = 10;         // every connection attempt
    unsigned checkMilliseconds = 10000;   // the whole version check (it blocks the frame loop)
    unsigned versionBytes = 4096;         // the version text
    unsigned stallSeconds = 30;           // the window of the rate floor
    unsigned minBytesPerSecond = 1024;    // package and server list transfers
    unsigned serverListBytes = 1u << 20;  // the server list
  };

  // Holds the queued messages and hands one to the engine's thread each frame.
  class Helper : public platform::Ref {
   public:
    Helper();
    ~Helper() override;
    void sendMessage(_Message* msg);  // any thread
    void update(float dt);            // the engine's thread, once per frame
    size_t pending();

   private:
    void handleUpdateSucceed(_Message* msg);
    void handleServerListSucceed(_Message* msg);

    std::list<_Message*>* _messageQueue;
    std::mutex _messageQueueMutex;
  };

  AssetsManager(const char* packageUrl = nullptr, const char* versionFileUrl = nullptr,
                const char* storagePath = nullptr);
  // Stops a running worker's transfer and waits for it before anything is freed.
  virtual ~AssetsManager();

  virtual bool checkUpdate();
  virtual void update();

  void setDelegate(AssetsManagerDelegateProtocol* delegate) { _delegate = delegate; }
  AssetsManagerDelegateProtocol* getDelegate() const { return _delegate; }
  void setPackageUrl(const char* url) { _packageUrl = url ? url : ""; }
  const char* getPackageUrl() const { return _packageUrl.c_str(); }
  void setVersionFileUrl(const char* url) { _versionFileUrl = url ? url : ""; }
  const char* getVersionFileUrl() const { return _versionFileUrl.c_str(); }
  void setStoragePath(const char* path);
  const char* getStoragePath() const { return _storagePath.c_str(); }
  void setConnectionTimeout(unsigned seconds) { _connectionTimeout = seconds; }
  unsigned getConnectionTimeout() const { return _connectionTimeout; }

  // Seconds a transfer may stay below the rate floor (silence included) before it fails (0: never).
  void setStallTimeout(unsigned seconds) { _limits.stallSeconds = seconds; }
  unsigned getStallTimeout() const { return _limits.stallSeconds; }
  void setLimits(const Limits& limits) { _limits = limits; }
  const Limits& getLimits() const { return _limits; }

  // The outcome of the version chain so far (engine's thread) and of the last server list
  // step; each failure is also written once to the engine log.
  const UpdateOutcome& getOutcome() const { return _outcome; }
  const UpdateOutcome& getServerListOutcome() const { return _listOutcome; }
  void clearOutcome() { _outcome = UpdateOutcome(); }
  // Added to the text of a failed version check (what the caller knows about its URL);
  // `reason`, unless kReasonNone, replaces the code of a failed or empty check.
  void setCheckHint(const std::string& hint, int reason) {
    _checkHint = hint;
    _checkHintReason = reason;
  }
  // The package transfer: bytes received and announced (0 while unknown), as last reported.
  long long getBytesDone() const { return _bytesDone; }
  long long getBytesExpected() const { return _bytesExpected; }
  // The version the running or last update of this run installs; empty before any.
  const std::string& getTargetVersion() const { return _updatingVersion; }
  // The publisher's public key as 64 hex digits; false (and no key) when malformed.
  // Without one set, the packaged asset "update.pub" is read when first needed.
  bool setPublicKey(const std::string& hex);
  bool hasPublicKey() const { return !_publicKey.empty(); }

  std::string getVersion();
  void deleteVersion();
  void downServerList(const char* url, const char* fileName);
  bool createDirectory(const char* path);
  void setSearchPath();
  void sendErrorMessage(ErrorCode code);

  bool isWorking() const { return _working.load(); }
  Helper* getHelper() const { return _schedule; }

 private:
  struct UpdateJob;
  struct ServerListJob;

  void assetsManagerDownloadAndUncompress(UpdateJob* job);
  void assetsManagerDownloadServerList(ServerListJob* job);
  _Message* downLoad(UpdateJob* job);
  _Message* fetchSignature(UpdateJob* job, std::string* sig);
  bool uncompress(UpdateJob* job, UnpackReport* report);
  bool downLoadFile(ServerListJob* job);
  bool fetchSmall(const std::string& url, unsigned connectTimeout, unsigned stallTimeout, std::string* out,
                  size_t limit, HttpTransfer* t);
  void recover();
  void noteFailure(int reason, const std::string& text, Kept kept, bool serverList);
  void startWorker(std::thread* slot, std::function<void()> body);
  void finishWorker(_Message* last);
  void loadPackagedPublicKey();
  void handleUpdateSucceed();
  void recordDownloadedVersion();
  void handleRejectedPackage();
  friend class Helper;

  std::string _storagePath;
  std::string _version;
  std::string _packageUrl;
  std::string _versionFileUrl;
  std::string _serverListUrl;
  std::string _serverListFile;
  std::string _downloadedVersion;
  HttpTransfer* _transfer;
  Helper* _schedule;
  std::thread _tid;
  unsigned _connectionTimeout;
  AssetsManagerDelegateProtocol* _delegate;

  std::atomic<bool> _working{false};  // a worker runs (the worker slot is taken)
  std::atomic<bool> _abort{false};    // set by the destructor: workers stop
  std::string _updatingVersion;       // the version the running or last update installs
  std::string _publicKey;             // raw 32 bytes, empty when none
  bool _publicKeyLoaded = false;
  std::string _publicKeyProblem;  // why there is none, for the reports
  Limits _limits;
  UpdateOutcome _outcome;      // the version chain's
  UpdateOutcome _listOutcome;  // the server list's
  std::string _checkHint;
  int _checkHintReason = kReasonNone;
  long long _bytesDone = 0;
  long long _bytesExpected = 0;
  // Written by the update worker before its success message, read when it is delivered.
  UnpackReport _staged;
  std::string _stagedFrom;
};
