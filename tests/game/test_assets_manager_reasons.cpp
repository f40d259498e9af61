// Every way an update run can fail, through the update manager against a real server and
// real zips: the reason code scripts read, the one engine-log line, the state the run ends
// in, the installed version left intact, and a good run afterwards that installs.
#include <gtest/gtest.h>

#include <functional>

#include "platform/syslog.h"
#include "test_update_support.h"
#include "update/UpdateManager.h"

using namespace upd;

namespace {

class Reasons : public ServedTree {
 protected:
  void TearDown() override {
    UpdateManager::destroy();
    ServedTree::TearDown();
  }
  // The good state of things: the game at version 1 with its key, 1 -> 2 published and a
  // signed server list.
  void good(bool freshStorage = true) {
    sh("rm -rf " + quote(s.server()) + "/*");
    if (freshStorage) {
      sh("rm -rf " + quote(s.writable()) + "* " + quote(s.writable()) + ".update*");
      platform::UserDefault::destroyInstance();
    }
    writeFile(s.assets() + "/update.pub", keys.pubHex() + "\n");
    writeFile(s.assets() + "/version.txt", "1\n");
    publish("1", "2", {{"d/", ""}, {"d/a.txt", "two"}});
    ::mkdir((s.server() + "/2").c_str(), 0755);
    writeFile(s.server() + "/2/version.txt", "2\n");
    writeFile(s.server() + "/serverlist.lua", "return {}\n");
    writeFile(s.server() + "/serverlist.lua.sig", keys.signList("return {}\n"));
    platform::FileUtils::getInstance()->setSearchPaths({""});
  }
  std::string pkg() const { return s.server() + "/1/packet.zip"; }

  struct Run {
    std::vector<unsigned> states;
    UpdateOutcome reason, list;
    std::string version;
    std::vector<std::string> failures;  // engine-log lines of the update, successes left out
  };
  // One run as a script sees it: until state 4, or until nothing changes for a while.
  Run run(const std::string& root) {
    UpdateManager::destroy();
    platform::LogCapture log;
    UpdateManager* um = getUpdateManager(root.c_str(), server->url("serverlist.lua").c_str());
    um->checkUpdate();
    Run r;
    r.states.push_back(um->getState());
    auto changed = std::chrono::steady_clock::now();
    pumpUntil(
        [&] {
          if (um->getState() != r.states.back()) {
            r.states.push_back(um->getState());
            changed = std::chrono::steady_clock::now();
          }
          return um->getState() == UpdateManager::kUpdateOver ||
                 (!um->getAssetsManager()->isWorking() &&
                  um->getAssetsManager()->getHelper()->pending() == 0 &&
                  std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(300));
        },
        30);
    r.reason = um->getReason();
    r.list = um->getServerListReason();
    r.version = um->getVersion();
    for (const std::string& l : log.texts("engine"))
      if (l.rfind("update: ", 0) == 0 && l.find("installed version") == std::string::npos)
        r.failures.push_back(l);
    return r;
  }
};

TEST_F(Reasons, EachFailureSaysWhyOnceEndsInAKnownStateAndKeepsVersionOne) {
  Keys other;
  const std::vector<unsigned> checkFailed{0, 2, 4}, downloadFailed{0, 1}, unpackFailed{0, 1, 3};
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string root;  // empty: the server's root
    int reason;
    std::vector<unsigned> states;
    const char* logged;  // in the one log line (and in the reason's text)
  } cases[] = {
      {"server down", [] {}, "http://127.0.0.1:1/", kReasonUnreachable, checkFailed, "Couldn't connect"},
      {"no such version", [&] { ::unlink((s.server() + "/1/version.txt").c_str()); }, "", kReasonHttpStatus,
       checkFailed, "HTTP status 404"},
      {"root without its slash", [] {}, "__status/404/r", kReasonHttpStatus, checkFailed,
       "does not end in '/'"},
      {"error page", [&] { writeFile(s.server() + "/1/version.txt", "<html>2</html>"); }, "",
       kReasonBadVersion, checkFailed, "an HTML page"},
      {"empty version text", [&] { writeFile(s.server() + "/1/version.txt", ""); }, "", kReasonBadVersion,
       checkFailed, "empty"},
      {"not a version code", [&] { writeFile(s.server() + "/1/version.txt", "next is 2\n"); }, "",
       kReasonBadVersion, downloadFailed, "is not a version code"},
      {"no packaged version.txt", [&] { ::unlink((s.assets() + "/version.txt").c_str()); }, "",
       kReasonNoVersion, checkFailed, "version.txt is not among the packaged assets"},
      {"empty packaged version.txt", [&] { writeFile(s.assets() + "/version.txt", " \n"); }, "",
       kReasonNoVersion, checkFailed, "the packaged version.txt is empty"},
      {"no key", [&] { ::unlink((s.assets() + "/update.pub").c_str()); }, "", kReasonNoKey, downloadFailed,
       "update.pub is not among the packaged assets"},
      {"not a key", [&] { writeFile(s.assets() + "/update.pub", keys.pubHex().substr(2) + "\n"); }, "",
       kReasonNoKey, downloadFailed, "is not a public key (64 hex digits expected)"},
      {"the secret key shipped",
       [&] {
         writeFile(s.assets() + "/update.pub",
                   update_sig::toHex(reinterpret_cast<const unsigned char*>(keys.sec.data()), 64) + "\n");
       },
       "", kReasonNoKey, downloadFailed, "update.pub is the secret key (update.key)"},
      {"signature missing", [&] { ::unlink((pkg() + ".sig").c_str()); }, "", kReasonSignatureMissing,
       downloadFailed, "not on the server (HTTP status 404)"},
      {"signature malformed", [&] { writeFile(pkg() + ".sig", std::string(128, 'z') + "\n"); }, "",
       kReasonSignatureMalformed, downloadFailed, "not a signature"},
      {"another key", [&] { writeFile(pkg() + ".sig", other.signPackage("1", "2", readFile(pkg()))); }, "",
       kReasonSignature, downloadFailed,
       "does not match the step 1 -> 2 (signed with another key than update.pub"},
      {"another step", [&] { writeFile(s.server() + "/1/version.txt", "3\n"); }, "", kReasonSignature,
       downloadFailed, "1 -> 3"},
      {"damaged archive",
       [&] {
         ASSERT_TRUE(makeZip(s.root(), pkg(), {{"d/a.txt", "two"}, {"d/", ""}}));
         writeFile(pkg() + ".sig", keys.signPackage("1", "2", readFile(pkg())));
       },
       "", kReasonUnpack, unpackFailed, "cannot unpack d/a.txt"},
      {"something in the way", [&] { writeFile(s.writable() + "d", "a file"); }, "", kReasonUnpack,
       unpackFailed, "not a directory stands where the package puts the directory d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    good();
    c.spoil();
    std::string root = c.root.empty()                            ? server->url()
                       : c.root.find("://") == std::string::npos ? server->url(c.root)
                                                                 : c.root;
    Run r = run(root);
    EXPECT_EQ(r.states, c.states);
    EXPECT_EQ(r.reason.reason, c.reason) << r.reason.text;
    EXPECT_NE(r.reason.text.find(c.logged), std::string::npos) << r.reason.text;
    ASSERT_EQ(r.failures.size(), 1u) << (r.failures.empty() ? "" : r.failures[0] + " / " + r.failures.back());
    EXPECT_NE(r.failures[0].find(c.logged), std::string::npos) << r.failures[0];
    EXPECT_NE(r.failures[0].find("kept version"), std::string::npos) << r.failures[0];
    EXPECT_EQ(r.failures[0].find("?"), std::string::npos);
    // Version 1 stays, whole: nothing of version 2 in storage.
    EXPECT_TRUE(r.version == "1" || (c.reason == kReasonNoVersion && r.version.empty())) << r.version;
    EXPECT_FALSE(exists(s.writable() + "d/a.txt"));
    EXPECT_FALSE(exists(s.writable() + ".update-stage"));
    // Put right on the server and in the assets (storage stays as the failure left it, but
    // for what stood in the way), the next run installs version 2.
    good(false);
    ::unlink((s.writable() + "d").c_str());
    Run again = run(server->url());
    EXPECT_EQ(again.version, "2");
    EXPECT_EQ(readFile(s.writable() + "d/a.txt"), "two");
    EXPECT_EQ(again.reason.reason, kReasonUpToDate) << again.reason.text;
    EXPECT_TRUE(again.failures.empty()) << again.failures[0];
  }
}

TEST_F(Reasons, CheckUpdateAgainOnTheSameManagerGoesThroughOnceTheFaultIsMended) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    unsigned stuck;
    int reason;
  } cases[] = {
      {"signature missing", [&] { ::unlink((pkg() + ".sig").c_str()); }, UpdateManager::kUpdateDowload,
       kReasonSignatureMissing},
      {"no key", [&] { ::unlink((s.assets() + "/update.pub").c_str()); }, UpdateManager::kUpdateDowload,
       kReasonNoKey},
      {"not a version code", [&] { writeFile(s.server() + "/1/version.txt", "next is 2\n"); },
       UpdateManager::kUpdateDowload, kReasonBadVersion},
      {"damaged archive",
       [&] {
         ASSERT_TRUE(makeZip(s.root(), pkg(), {{"d/a.txt", "two"}, {"d/", ""}}));
         writeFile(pkg() + ".sig", keys.signPackage("1", "2", readFile(pkg())));
       },
       UpdateManager::kUpdateUncompress, kReasonUnpack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManager::destroy();
    good();
    c.spoil();
    UpdateManager* um = getUpdateManager(server->url().c_str(), server->url("serverlist.lua").c_str());
    um->checkUpdate();
    // Stuck: the state stays, the reason says why, nothing more happens by itself.
    ASSERT_TRUE(pumpUntil([&] { return um->getReason().reason != kReasonNone; }, 20));
    for (int i = 0; i < 30; ++i) frame();
    EXPECT_EQ(um->getState(), c.stuck);
    EXPECT_EQ(um->getReason().reason, c.reason) << um->getReason().text;
    EXPECT_FALSE(um->getAssetsManager()->isWorking());
    // Mended on the server and in the assets; the game's retry is one more checkUpdate().
    good(false);
    EXPECT_TRUE(um->checkUpdate());
    ASSERT_TRUE(pumpUntil([&] { return um->getState() == UpdateManager::kUpdateOver; }, 20));
    EXPECT_EQ(um->getVersion(), "2");
    EXPECT_EQ(um->getReason().reason, kReasonUpToDate) << um->getReason().text;
    EXPECT_EQ(readFile(s.writable() + "d/a.txt"), "two");
  }
}

TEST_F(Reasons, APackagedVersionThatIsNotAVersionCodeIsNamed) {
  good();
  writeFile(s.assets() + "/version.txt", "version 1\n");
  Run r = run(server->url());
  EXPECT_EQ(r.states, (std::vector<unsigned>{0, 2, 4}));
  EXPECT_EQ(r.reason.reason, kReasonBadUrl) << r.reason.text;  // a space in the URL
  EXPECT_NE(r.reason.text.find("the recorded version \"version 1\" is not a version code"), std::string::npos)
      << r.reason.text;
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_NE(r.failures[0].find("the packaged version.txt must hold only"), std::string::npos)
      << r.failures[0];
}

TEST_F(Reasons, UpToDateAndTheServerListHaveTheirOwnOutcome) {
  good();
  writeFile(s.assets() + "/version.txt", "2\n");
  Run r = run(server->url());
  EXPECT_EQ(r.states, (std::vector<unsigned>{0, 2, 4}));
  EXPECT_EQ(r.reason.reason, kReasonUpToDate);
  EXPECT_EQ(r.list.reason, kReasonNone);
  EXPECT_TRUE(r.failures.empty());
  // An unsigned list: the run is still up to date, the list step says why it kept the old one.
  ::unlink((s.server() + "/serverlist.lua.sig").c_str());
  r = run(server->url());
  EXPECT_EQ(r.reason.reason, kReasonUpToDate);
  EXPECT_EQ(r.list.reason, kReasonServerList);
  EXPECT_NE(r.list.text.find("unsigned"), std::string::npos) << r.list.text;
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_NE(r.failures[0].find("kept the earlier server list"), std::string::npos) << r.failures[0];
}

TEST_F(Reasons, ProgressOnlyRisesAndTheBytesAndTargetAreReadable) {
  good();
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
  ASSERT_TRUE(makeZip(s.root(), pkg(), {{"d/", ""}, {"d/a.txt", "two"}, {"big.bin", big}}));
  writeFile(pkg() + ".sig", keys.signPackage("1", "2", readFile(pkg())));
  const long long size = static_cast<long long>(readFile(pkg()).size());
  UpdateManager* um = getUpdateManager(server->url().c_str(), server->url("serverlist.lua").c_str());
  EXPECT_TRUE(um->checkUpdate());
  EXPECT_EQ(um->getTargetVersion(), "2");
  int last = um->getProgress();
  long long lastBytes = 0;
  bool sawDownload = false;
  pumpUntil([&] {
    if (um->getState() == UpdateManager::kUpdateDowload) {
      sawDownload = true;
      EXPECT_GE(um->getProgress(), last);
      EXPECT_GE(um->getBytesDone(), lastBytes);
      EXPECT_TRUE(um->getBytesExpected() == 0 || um->getBytesExpected() == size);
      last = um->getProgress();
      lastBytes = um->getBytesDone();
    }
    return um->getState() == UpdateManager::kUpdateOver;
  });
  EXPECT_TRUE(sawDownload);
  EXPECT_EQ(last, 100);
  EXPECT_EQ(um->getBytesDone(), size);
  EXPECT_EQ(um->getBytesExpected(), size);
  EXPECT_EQ(um->getVersion(), "2");
}

TEST_F(Reasons, LimitsByName) {
  UpdateManager* um = getUpdateManager("http://127.0.0.1:1/", "http://127.0.0.1:1/l");
  double v = 0;
  EXPECT_TRUE(um->getLimit("versionBytes", &v));
  EXPECT_EQ(v, 4096);
  struct {
    const char* name;
    double value;
    bool ok;
  } table[] = {{"versionBytes", 100, true},
               {"versionBytes", 1.5, false},
               {"versionBytes", -1, false},
               {"stallSeconds", 0, true},
               {"checkMilliseconds", 0, false},
               {"nonsense", 1, false},
               {"serverListBytes", 4294967296.0, false}};
  for (auto& row : table)
    EXPECT_EQ(um->setLimit(row.name, row.value), row.ok) << row.name << " " << row.value;
  EXPECT_TRUE(um->getLimit("versionBytes", &v));
  EXPECT_EQ(v, 100);
  EXPECT_FALSE(um->getLimit("nonsense", &v));
}

}  // namespace

namespace {

TEST_F(Reasons, AnUnwritableSettingsFileUndoesTheInstallAndSaysSo) {
  good();
  // A directory where the settings' temporary file goes: every settings write fails.
  ASSERT_EQ(::mkdir((s.writable() + "UserDefault.dat.tmp").c_str(), 0755), 0);
  Run r = run(server->url());
  EXPECT_EQ(r.states, (std::vector<unsigned>{0, 1, 3}));
  EXPECT_EQ(r.reason.reason, kReasonSettings) << r.reason.text;
  EXPECT_NE(r.reason.text.find("cannot record the new version"), std::string::npos) << r.reason.text;
  EXPECT_EQ(r.version, "1");
  EXPECT_FALSE(exists(s.writable() + "d/a.txt"));  // switched in, then put back
  EXPECT_FALSE(exists(s.writable() + ".update-journal"));
  bool logged = false;
  for (const std::string& l : r.failures)
    logged = logged || l.find("cannot record the new version") != std::string::npos;
  EXPECT_TRUE(logged);
  // Writable again: the kept package goes in.
  ASSERT_EQ(::rmdir((s.writable() + "UserDefault.dat.tmp").c_str()), 0);
  Run again = run(server->url());
  EXPECT_EQ(again.version, "2");
  EXPECT_EQ(readFile(s.writable() + "d/a.txt"), "two");
}

}  // namespace

namespace {

TEST(ShownUrl, KeepsWhereAndDropsSecrets) {
  struct {
    const char* url;
    const char* shown;
  } table[] = {
      {"http://127.0.0.1:8000/1/version.txt", "http://127.0.0.1:8000/1/version.txt"},
      {"https://user:secret@cdn.example/r/1/packet.zip", "https://cdn.example/r/1/packet.zip"},
      {"https://cdn.example/r/1/version.txt?token=abc&x=1", "https://cdn.example/r/1/version.txt"},
      {"https://cdn.example/list.lua#frag", "https://cdn.example/list.lua"},
      {"https://cdn.example/a@b/list.lua", "https://cdn.example/a@b/list.lua"},
      {"", ""},
  };
  for (auto& row : table) EXPECT_EQ(update_reason::shownUrl(row.url), row.shown) << row.url;
  EXPECT_TRUE(update_reason::isVersionCode("2.0-beta_3"));
  for (const char* bad : {"", ".2", "2a", "1 2", "2\n", "../3"})
    EXPECT_FALSE(update_reason::isVersionCode(bad)) << bad;
}

}  // namespace
