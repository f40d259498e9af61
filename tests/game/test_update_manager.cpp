// The update manager: the single instance, URLs from the recorded version, the state and
// progress it makes of the downloader's reports, and a whole chain against a real server.
#include <gtest/gtest.h>

#include "app/modules.h"
#include "test_update_support.h"
#include "update/UpdateManager.h"

using namespace upd;

namespace {

class Manager : public ServedTree {
 protected:
  void SetUp() override {
    ServedTree::SetUp();
    writeFile(s.assets() + "/update.pub", keys.pubHex() + "\n");
  }
  void TearDown() override {
    UpdateManager::destroy();
    ServedTree::TearDown();
  }
  // States as a script sampling every frame sees them (repeats collapsed).
  std::vector<unsigned> follow(UpdateManager* um, double seconds = 30) {
    std::vector<unsigned> seen{um->getState()};
    pumpUntil(
        [&] {
          if (um->getState() != seen.back()) seen.push_back(um->getState());
          return um->getState() == UpdateManager::kUpdateOver;
        },
        seconds);
    return seen;
  }
};

TEST_F(Manager, OneInstanceMadeOnlyFromBothUrls) {
  EXPECT_EQ(getUpdateManager(nullptr, nullptr), nullptr);
  EXPECT_EQ(getUpdateManager("http://a/", nullptr), nullptr);
  UpdateManager* um = getUpdateManager("http://a/", "http://a/list");
  ASSERT_NE(um, nullptr);
  EXPECT_EQ(UpdateManager::getUpdateManager("http://b/", "http://b/list"), um);
  EXPECT_EQ(um->getRootUrl(), "http://a/");
  EXPECT_EQ(um->getAssetsManager()->getDelegate(), um);
  EXPECT_EQ(std::string(um->getAssetsManager()->getStoragePath()), s.writable());
  teardownUpdateManager();
  EXPECT_FALSE(UpdateManager::hasInstance());
  teardownUpdateManager();  // never made: made and released at once
  EXPECT_FALSE(UpdateManager::hasInstance());
}

TEST_F(Manager, DelegateCallsBecomeStateAndProgress) {
  UpdateManager* um = getUpdateManager("http://a/", "http://a/list");
  struct {
    int code;
    unsigned state;
  } table[] = {{100, 0}, {101, 1}, {102, 3}, {103, 2}, {104, 4}, {0, 4},
               {1, 4},   {6, 4},   {99, 4},  {105, 4}, {-1, 4}};
  for (auto& row : table) {
    um->onError(static_cast<AssetsManagerDelegateProtocol::ErrorCode>(row.code));
    EXPECT_EQ(um->getState(), row.state) << row.code;
  }
  um->onProgress(37);
  EXPECT_EQ(um->getProgress(), 37);
  um->onError(AssetsManagerDelegateProtocol::kStartCheck);
  um->onServerList();
  EXPECT_EQ(um->getState(), UpdateManager::kUpdateOver);
}

TEST_F(Manager, FirstRunTakesThePackagedVersionAndBuildsItsUrls) {
  writeFile(s.assets() + "/version.txt", "  7\r\n");
  std::string root = server->url("r/");
  UpdateManager* um = getUpdateManager(root.c_str(), (root + "list").c_str());
  EXPECT_FALSE(um->checkUpdate());  // nothing served: the check fails, the list step follows
  EXPECT_EQ(um->getProgress(), 1);
  EXPECT_EQ(platform::UserDefault::getInstance()->getStringForKey("current-version-code"), "7");
  EXPECT_EQ(std::string(um->getAssetsManager()->getPackageUrl()), root + "7/packet.zip");
  EXPECT_EQ(std::string(um->getAssetsManager()->getVersionFileUrl()), root + "7/version.txt");
  EXPECT_EQ(follow(um), (std::vector<unsigned>{0, 2, 4}));
}

TEST_F(Manager, ChainOfTwoVersionsInOneRun) {
  writeFile(s.assets() + "/version.txt", "1\n");
  publish("1", "2", {{"a.txt", "2"}});
  publish("2", "3", {{"a.txt", "3"}, {"b.txt", "only 3"}});
  writeFile(s.server() + "/3/version.txt", "3\n");
  UpdateManager* um = getUpdateManager(server->url().c_str(), server->url("serverlist.lua").c_str());
  EXPECT_TRUE(um->checkUpdate());
  EXPECT_EQ(follow(um), (std::vector<unsigned>{0, 1, 3, 0, 1, 3, 0, 2, 4}));
  EXPECT_EQ(readFile(s.writable() + "a.txt"), "3");
  EXPECT_EQ(readFile(s.writable() + "b.txt"), "only 3");
  EXPECT_EQ(um->getAssetsManager()->getVersion(), "3");
}

TEST_F(Manager, CheckDuringADownloadStartsNothingElse) {
  writeFile(s.assets() + "/version.txt", "1");
  publish("1", "2", {{"a.txt", "2"}});
  // The slow package is filler, refused at the end: nothing but our calls can move the state.
  std::string root = server->url("__slow/1500/");
  UpdateManager* um = getUpdateManager(root.c_str(), server->url("serverlist.lua").c_str());
  EXPECT_TRUE(um->checkUpdate());
  ASSERT_TRUE(pumpUntil([&] { return um->getState() == UpdateManager::kUpdateDowload; }));
  EXPECT_TRUE(um->checkUpdate());  // version 2 is announced again, but the worker is busy
  // The same with the server saying nothing new: no server list either.
  writeFile(s.server() + "/1/version.txt", "1\n");
  EXPECT_FALSE(um->checkUpdate());
  ASSERT_TRUE(pumpUntil([&] {
    return !um->getAssetsManager()->isWorking() && um->getAssetsManager()->getHelper()->pending() == 0;
  }));
  EXPECT_EQ(um->getState(), UpdateManager::kUpdateConnect);  // from our checks, never 4
  EXPECT_FALSE(exists(s.writable() + "serverlist.lua"));
}

}  // namespace
