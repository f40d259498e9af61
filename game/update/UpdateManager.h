// The hot update as scripts see it: walks the version chain with the asset downloader and
// turns its reports into a state and a progress number.
#pragma once
#include <string>

#include "update/AssetsManager.h"

class UpdateManagerDelegateProtocol : public AssetsManagerDelegateProtocol {
 public:
  void onError(ErrorCode code) override = 0;
  void onProgress(int percent) override = 0;
  void onSuccess() override = 0;
  void onServerList() override = 0;

 protected:
  ~UpdateManagerDelegateProtocol() = default;
};

class UpdateManager final : public UpdateManagerDelegateProtocol {
 public:
  enum State {
    kUpdateConnect = 0,     // a version check has started
    kUpdateDowload = 1,     // a package download has started
    kUpdateServerlist = 2,  // the server list download has started
    kUpdateUncompress = 3,  // unpacking has started
    kUpdateOver = 4,        // the server list step has finished
  };

  static UpdateManager* getUpdateManager(const char* rootUrl, const char* serverListUrl);

  static void destroy();
  static bool hasInstance() { return s_instance != nullptr; }

  bool checkUpdate();
  void updateError(int code);
  int getProgress() const { return _progress; }
  unsigned getState() const { return _state; }

  // The outcome of the run so far: kReasonNone while under way, kReasonUpToDate when the
  // newest version is in place, otherwise why the run stopped. The server list step has
  // its own. Texts name the URL and the cause.
  const UpdateOutcome& getReason() const;
  const UpdateOutcome& getServerListReason() const;
  // The current package transfer: bytes received and announced (0 while unknown).
  long long getBytesDone() const;
  long long getBytesExpected() const;
  // The version being (or last) installed in this run, and the recorded one.
  std::string getTargetVersion() const;
  std::string getVersion() const;
  // The transfer bounds by name (see docs/updating.md); false for an unknown name or a
  // value out of range.
  bool setLimit(const std::string& name, double value);
  bool getLimit(const std::string& name, double* value) const;
  AssetsManager* getAssetsManager() const { return _assets; }
  const std::string& getRootUrl() const { return _rootUrl; }
  const std::string& getServerListUrl() const { return _serverListUrl; }

  void onError(ErrorCode code) override;
  void onProgress(int percent) override;
  void onSuccess() override;
  void onServerList() override;

  static const char* const kServerListFile;  // "serverlist.lua"

 private:
  UpdateManager(const char* rootUrl, const char* serverListUrl);
  ~UpdateManager();

  AssetsManager* _assets;
  std::string _rootUrl;
  std::string _serverListUrl;
  int _progress;
  unsigned _state;

  static UpdateManager* s_instance;
};

UpdateManager* getUpdateManager(const char* rootUrl, const char* serverListUrl);
