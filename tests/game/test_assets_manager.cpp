// The asset downloader against a real Python HTTP(S) server: version checks, signed
// packages, the kept package, the server list, stalls, HTTPS trust and early destruction.
#include <gtest/gtest.h>

#include <memory>

#include "test_update_support.h"

using namespace upd;

namespace {

// Runs the downloader against a local server that publishes versions, packages and signatures,
// then checks the codes it reports, the files it leaves and the versions it records. An update
// asks for the version (100), downloads (101), checks the signature, unpacks (102) and records the
// result. The worker's messages are queued and reach the delegate while frames are pumped, so
// tests must pump before reading them. This key holds the installed version; the next one holds a
// version whose package is downloaded but not yet unpacked, which lets a later run skip the
// download.
const char kCur[] = "current-version-code";
const char kDown[] = "downloaded-version-code";

std::string ud(const char* key) {
  return platform::UserDefault::getInstance()->getStringForKey(key);
}
void setUd(const char* key, const std::string& v) {
  platform::UserDefault::getInstance()->setStringForKey(key, v);
}

class Assets : public ServedTree {
 protected:
  void SetUp() override {
    ServedTree::SetUp();
    writeFile(s.assets() + "/update.pub", keys.pubHex() + "\n");
  }
  // The manager goes first, while the server and the recorder it talks to still exist. The frames
  // after it give anything still queued a chance to run before the folders are removed.
  void TearDown() override {
    am.reset();
    server.reset();
    for (int i = 0; i < 3; ++i) frame();
    ServedTree::TearDown();
  }
  AssetsManager* make(const std::string& pkg, const std::string& ver) {
    // The new manager is built before reset deletes the old one, so for a moment both exist.
    // Limits and keys set on the old one are lost, and tests must set them again after each make.
    am.reset(new AssetsManager(pkg.c_str(), ver.c_str(), s.writable().c_str()));
    am->setDelegate(&rec);
    return am.get();
  }
  void runUpdate() {
    am->update();
    // An idle worker is not enough: its last messages may still wait in the queue, which hands
    // over one call per frame.
    ASSERT_TRUE(pumpUntil([&] { return !am->isWorking() && am->getHelper()->pending() == 0; }));
  }
  std::string pkgFile() const { return s.writable() + AssetsManager::kPackageFile; }

  Recorder rec;
  std::unique_ptr<AssetsManager> am;
};

TEST_F(Assets, VersionCheckOutcomes) {
  // Each row is a server reply and a recorded version. For example "42\r\n\n" against "41" gives
  // true with the line ends cut off, the same number on both sides gives code 2, and a web page
  // gives code 1 although it contains a 7.
  struct Case {
    const char* body;     // served as version.txt (nullptr: a URL path given in `path`)
    const char* path;     // used instead of the file when set
    const char* current;  // recorded version
    bool result;
    const char* version;  // fetched version when result is true
    int code;             // last code sent (after 100)
  } cases[] = {
      {"42\n", nullptr, "", true, "42", 100},
      {"42\r\n\n", nullptr, "41", true, "42", 100},
      {"42", nullptr, "42", false, "", 2},
      {"no digits\n", nullptr, "5", true, "", 100},  // the empty version counts as new
      {"no digits\n", nullptr, "", false, "", 2},    // ... unless nothing is recorded either
      {"<html><body>7</body></html>", nullptr, "", false, "", 1},
      {"", nullptr, "", false, "", 1},
      {nullptr, "__status/404/123", "", false, "", 1},  // an error status with digits in its body
      {nullptr, "__status/500/9", "", false, "", 1},
      {nullptr, "missing/version.txt", "", false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body : c.path);
    rec.calls.clear();
    std::string url = server->url(c.path ? c.path : "v.txt");
    if (c.body) writeFile(s.server() + "/v.txt", c.body);
    make(server->url("p.zip"), url);
    setUd(kCur, c.current);
    // The "no new version" outcome puts the storage folder in front, so the list is reset for each
    // row to keep one result out of the next.
    platform::FileUtils::getInstance()->setSearchPaths({""});
    EXPECT_EQ(am->checkUpdate(), c.result);
    ASSERT_TRUE(pumpUntil([&] { return am->getHelper()->pending() == 0; }));
    std::vector<int> e = rec.errors();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front(), 100);
    EXPECT_EQ(e.back(), c.code);
    if (c.result) {
      // A check only reports. The recorded version must stay as it was until a package has been
      // unpacked.
      EXPECT_EQ(am->getVersion(), c.current);
    }
    // No new version: the storage directory goes first in the search paths anyway.
    const auto& paths = platform::FileUtils::getInstance()->getSearchPaths();
    EXPECT_EQ(!paths.empty() && paths.front() == s.writable(), c.code == 2);
  }
}

TEST_F(Assets, BadUrlsAndRefusedConnections) {
  // Pumps until the queue is empty, then returns the codes and clears the recorder, so each
  // comparison sees only the codes since the previous one.
  auto drain = [&] {
    EXPECT_TRUE(pumpUntil([&] { return am->getHelper()->pending() == 0; }));
    std::vector<int> e = rec.errors();
    rec.calls.clear();
    return e;
  };
  make("", "");
  EXPECT_FALSE(am->checkUpdate());
  am->update();
  // checkUpdate reports 100 and then 5, and update adds a second 5 without a 100 because it stops
  // before any check.
  EXPECT_EQ(drain(), (std::vector<int>{100, 5, 5}));  // empty URLs: nothing starts
  publish("1", "2", {});
  make(server->url("1/packet.tar"), server->url("1/version.txt"));
  am->update();
  EXPECT_FALSE(am->isWorking());
  EXPECT_EQ(drain(), (std::vector<int>{5}));  // no ".zip": refused before any check
  // A port nobody listens on, and a scheme that is never fetched.
  for (std::string url : {std::string("http://127.0.0.1:1/v.txt"), "file://" + s.server() + "/1/version.txt",
                          server->url("1/version.txt", "ftp")}) {
    SCOPED_TRACE(url);
    make("", url);
    // Each of the three URLs fails in the same way, with 100 and then 1. The file and ftp ones
    // name a version file that does exist, so it is the scheme that is refused.
    EXPECT_FALSE(am->checkUpdate());
    EXPECT_EQ(drain(), (std::vector<int>{100, 1}));
  }
}

TEST_F(Assets, SignedUpdateUnpacksRecordsAndReportsInOrder) {
  std::string big(3 << 20, '\0');
  // Takes bits 24 to 31 of the product, which gives varied contents over 3 MiB, so lost or
  // misplaced blocks would show in the comparison below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
  publish("1", "2", {{"script/", ""}, {"script/new.lua", "return 2\n"}, {"big.bin", big}});
  setUd(kCur, "1");
  make(server->url("1/packet.zip"), server->url("1/version.txt"));
  runUpdate();
  EXPECT_TRUE(rec.has("success"));
  EXPECT_EQ(readFile(s.writable() + "script/new.lua"), "return 2\n");
  EXPECT_EQ(readFile(s.writable() + "big.bin"), big);
  EXPECT_EQ(ud(kCur), "2");
  // Success moves the version from one record to the other: the installed one becomes 2, and the
  // downloaded one is cleared together with the package file.
  EXPECT_EQ(ud(kDown), "");
  EXPECT_FALSE(exists(pkgFile()));
  EXPECT_EQ(platform::FileUtils::getInstance()->getSearchPaths().front(), s.writable());
  // The codes in order, progress between 101 and 102, one delegate call per frame.
  std::vector<int> e = rec.errors();
  EXPECT_EQ(e, (std::vector<int>{100, 101, 102}));
  std::vector<int> p = rec.progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), 100);
  for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]);  // only changes are queued
  // Percentages from 0 to 100 allow at most 101 different values, and only changes are queued.
  EXPECT_LE(p.size(), 101u);
  EXPECT_TRUE(rec.oneCallPerFrame());
  EXPECT_EQ(rec.calls.back().what, "success");
}

TEST_F(Assets, KeptPackageIsUnpackedWithoutANewDownload) {
  std::string bytes = publish("1", "2", {{"kept.txt", "kept"}});
  // An earlier run downloaded it completely, then stopped before unpacking ended.
  writeFile(pkgFile(), bytes);
  setUd(kCur, "1");
  // Together with the package file this record marks a complete download of version 2, the same
  // version the server offers.
  setUd(kDown, "2");
  ::unlink((s.server() + "/1/packet.zip").c_str());  // a download now would fail
  make(server->url("1/packet.zip"), server->url("1/version.txt"));
  runUpdate();
  // There is no 101 between the two codes, so the download was skipped and unpacking started from
  // the kept file.
  EXPECT_EQ(rec.errors(), (std::vector<int>{100, 102}));
  EXPECT_TRUE(rec.progress().empty());
  EXPECT_TRUE(rec.has("success"));
  EXPECT_EQ(readFile(s.writable() + "kept.txt"), "kept");
  EXPECT_EQ(ud(kCur), "2");
  EXPECT_EQ(ud(kDown), "");
}

TEST_F(Assets, RejectedSignaturesUnpackNothingAndDropThePackage) {
  Keys other;
  struct Case {
    const char* name;
    // Runs after publish has written a good package and signature, and spoils the signature in one
    // way. The package itself stays intact in each case.
    std::function<void(const std::string& bytes)> sign;  // rewrites 1/packet.zip.sig
    bool keyAsset;
  } cases[] = {
      {"wrong key",
       [&](const std::string& b) {
         writeFile(s.server() + "/1/packet.zip.sig", other.signPackage("1", "2", b));
       },
       true},
      {"missing", [&](const std::string&) { ::unlink((s.server() + "/1/packet.zip.sig").c_str()); }, true},
      {"replayed for another step",
       [&](const std::string& b) {
         // A signature covers the step as well as the bytes. This one is for 0 to 2 while the
         // installed version is 1, so the right key over the right bytes still does not help.
         writeFile(s.server() + "/1/packet.zip.sig", keys.signPackage("0", "2", b));
       },
       true},
      {"older target",
       [&](const std::string& b) {
         // Here the signed target is 1 while the server announces 2.
         writeFile(s.server() + "/1/packet.zip.sig", keys.signPackage("1", "1", b));
       },
       true},
      {"uppercase hex",
       [&](const std::string& b) {
         std::string sig = keys.signPackage("1", "2", b);
         for (char& c : sig) c = static_cast<char>(toupper(c));
         writeFile(s.server() + "/1/packet.zip.sig", sig);
       },
       true},
      {"truncated",
       [&](const std::string& b) {
         writeFile(s.server() + "/1/packet.zip.sig", keys.signPackage("1", "2", b).substr(0, 100));
       },
       true},
      {"trailing junk",
       [&](const std::string& b) {
         writeFile(s.server() + "/1/packet.zip.sig", keys.signPackage("1", "2", b) + "x");
       },
       true},
      {"no public key", [&](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.calls.clear();
    std::string bytes = publish("1", "2", {{"evil.txt", "evil"}});
    c.sign(bytes);
    // In this case the signature is good, but there is no key to check it with, and that must
    // count as a rejection too.
    if (!c.keyAsset) ::unlink((s.assets() + "/update.pub").c_str());
    setUd(kCur, "1");
    setUd(kDown, "");
    make(server->url("1/packet.zip"), server->url("1/version.txt"));
    runUpdate();
    EXPECT_EQ(rec.errors().back(), 6);
    EXPECT_FALSE(rec.has("success"));
    // Code 102 announces unpacking, so its absence shows that the signature is checked before a
    // single file is written.
    EXPECT_FALSE(rec.has("error", 102));
    EXPECT_FALSE(exists(s.writable() + "evil.txt"));
    EXPECT_FALSE(exists(pkgFile()));
    EXPECT_EQ(ud(kCur), "1");
    EXPECT_EQ(ud(kDown), "");  // set after the download, cleared by the rejection
    // Puts the key back for the next case, since one of them deletes it.
    writeFile(s.assets() + "/update.pub", keys.pubHex() + "\n");
  }
}

TEST_F(Assets, KeyComesFromPackagedAssetsOnlyOrNativeCode) {
  Keys attacker;
  // The storage directory is first in the search paths and holds another key.
  writeFile(s.writable() + "update.pub", attacker.pubHex());
  // With storage first in the list, an ordinary file lookup would find the key placed there. The
  // packaged key is removed as well, so the update can succeed only if the downloader wrongly took
  // the one from storage.
  platform::FileUtils::getInstance()->setSearchPaths({s.writable(), ""});
  ::unlink((s.assets() + "/update.pub").c_str());
  std::string dir = s.server() + "/1";
  ::mkdir(dir.c_str(), 0755);
  writeFile(dir + "/version.txt", "2\n");
  ASSERT_TRUE(makeZip(s.root(), dir + "/packet.zip", {{"x.txt", "x"}}));
  // The package is signed by hand with the second key pair, since publish would use the fixture's
  // keys. The signature does match the key in storage, so the rejection must come from where that
  // key lies.
  writeFile(dir + "/packet.zip.sig", attacker.signPackage("1", "2", readFile(dir + "/packet.zip")));
  setUd(kCur, "1");
  make(server->url("1/packet.zip"), server->url("1/version.txt"));
  runUpdate();
  EXPECT_EQ(rec.errors().back(), 6);
  EXPECT_FALSE(exists(s.writable() + "x.txt"));
  // Native code may set the key itself.
  rec.calls.clear();
  make(server->url("1/packet.zip"), server->url("1/version.txt"));
  // Text that is not a key is refused with false. The valid key set next makes the very same
  // package install.
  EXPECT_FALSE(am->setPublicKey("not hex"));
  EXPECT_TRUE(am->setPublicKey(attacker.pubHex()));
  runUpdate();
  EXPECT_TRUE(rec.has("success"));
  EXPECT_EQ(readFile(s.writable() + "x.txt"), "x");
}

TEST_F(Assets, FailedUnpackStaysAtCodeThreeAndKeepsThePackage) {
  // The entry for the folder d/ comes after a file inside it, and this order makes unpacking fail
  // after a.txt has already been handled.
  publish("1", "2", {{"a.txt", "a"}, {"d/b.txt", "b"}, {"d/", ""}});
  setUd(kCur, "1");
  make(server->url("1/packet.zip"), server->url("1/version.txt"));
  runUpdate();
  EXPECT_EQ(rec.errors().back(), 3);
  // All or nothing: a.txt unpacked fine, but the package as a whole did not.
  EXPECT_FALSE(exists(s.writable() + "a.txt"));
  // Files are first unpacked into this staging folder. It must be gone after a failure, so that no
  // half-done update stays on disk.
  EXPECT_FALSE(exists(s.writable() + ".update-stage"));
  EXPECT_TRUE(exists(pkgFile()));
  EXPECT_EQ(ud(kCur), "1");
  // The signature was good and only unpacking failed, so the package and its record stay, unlike
  // after a rejected signature.
  EXPECT_EQ(ud(kDown), "2");  // the next run unpacks again without downloading
}

TEST_F(Assets, FailedDownloadsEndWithCodeOne) {
  for (const char* path : {"__status/404/1.zip", "__cut/200000.zip"}) {
    SCOPED_TRACE(path);
    rec.calls.clear();
    // The version file offers 2 against the recorded 1, so the check passes and the failure comes
    // from the package download alone.
    publish("1", "2", {});
    setUd(kCur, "1");
    make(server->url(path), server->url("1/version.txt"));
    runUpdate();
    EXPECT_EQ(rec.errors().back(), 1);
    EXPECT_EQ(ud(kDown), "");
    EXPECT_FALSE(rec.has("success"));
    EXPECT_FALSE(exists(pkgFile()));  // a cut-off package is never resumed: it only takes space
  }
}

TEST_F(Assets, VersionCheckIsBoundedInSizeAndTime) {
  // The check runs on the engine's thread: an endless text stops at the size limit, a
  // dripping one at the time limit.
  struct Case {
    const char* path;
    // The reason tells which limit ended the check: an endless text is a bad version, while a
    // dripping one counts as unreachable.
    int reason;
  } cases[] = {{"__endless", kReasonBadVersion}, {"__drip/200/v.txt", kReasonUnreachable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    make("", server->url(c.path));
    AssetsManager::Limits l;
    // Shortens the time limit to one second. The bound of 8 seconds below is far looser, so a slow
    // machine does not fail the test.
    l.checkMilliseconds = 1000;
    am->setLimits(l);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(am->checkUpdate());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 8.0);
    EXPECT_EQ(am->getOutcome().reason, c.reason) << am->getOutcome().text;
  }
}

TEST_F(Assets, PackageBelowTheRateFloorFails) {
  publish("1", "2", {});
  setUd(kCur, "1");
  make(server->url("__drip/1000/p.zip"), server->url("1/version.txt"));  // 1 byte/s
  AssetsManager::Limits l;
  l.stallSeconds = 1;
  // The server sends about 1 byte per second, so data keeps arriving but stays under the floor of
  // 100 for longer than the allowed second. A check for complete silence would not catch this.
  l.minBytesPerSecond = 100;
  am->setLimits(l);
  auto start = std::chrono::steady_clock::now();
  runUpdate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(rec.errors().back(), 1);
  EXPECT_EQ(am->getOutcome().reason, kReasonNetwork);
  EXPECT_NE(am->getOutcome().text.find("slower than 100 bytes/s for 1 s"), std::string::npos)
      << am->getOutcome().text;
  EXPECT_FALSE(exists(pkgFile()));
}

TEST_F(Assets, ChecksWithoutNewVersionKeepOneCopyOfStorageInTheSearchPaths) {
  writeFile(s.server() + "/v.txt", "4\n");
  setUd(kCur, "4");
  platform::FileUtils::getInstance()->setSearchPaths({"", "extra/"});
  make("", server->url("v.txt"));
  // Three checks in a row must not add the storage folder three times. This differs from
  // setSearchPath, which adds a copy even when one is present.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(am->checkUpdate());
  EXPECT_EQ(platform::FileUtils::getInstance()->getSearchPaths(),
            (std::vector<std::string>{s.writable(), "", "extra/"}));
  EXPECT_EQ(am->getOutcome().reason, kReasonUpToDate);
}

TEST_F(Assets, StalledTransfersEnd) {
  publish("1", "2", {});
  setUd(kCur, "1");
  make(server->url("__stall.zip"), server->url("1/version.txt"));
  // Must be set after make and before the transfer starts. The bound at the end covers both
  // stalled transfers, the package on the worker and the version check on this thread.
  am->setStallTimeout(1);
  auto start = std::chrono::steady_clock::now();
  runUpdate();
  EXPECT_EQ(rec.errors().back(), 1);
  // The version check itself (on the engine's thread) ends too.
  make("", server->url("__stall"));
  am->setStallTimeout(1);
  EXPECT_FALSE(am->checkUpdate());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(Assets, DestroyingDuringADownloadStopsAndWaitsForTheWorker) {
  publish("1", "2", {});
  setUd(kCur, "1");
  make(server->url("__slow/20000.zip"), server->url("1/version.txt"));  // 20 MB over ~16 s
  am->update();
  // Two progress calls prove that the worker is in the middle of the transfer when the manager is
  // destroyed.
  ASSERT_TRUE(pumpUntil([&] { return rec.progress().size() >= 2; }));
  auto start = std::chrono::steady_clock::now();
  am.reset();  // must neither crash nor leave a worker touching freed memory
  // The whole transfer would take about 16 seconds, so ending within 5 shows that the worker was
  // told to stop and was not simply waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Messages queued before the destruction may still come up in these frames, and they must not
  // reach the deleted manager.
  for (int i = 0; i < 5; ++i) frame();
}

TEST_F(Assets, WorkerSlotIsShared) {
  publish("1", "2", {});
  writeFile(s.server() + "/list.lua", "return 1\n");
  setUd(kCur, "1");
  make(server->url("__slow/1000.zip"), server->url("1/version.txt"));
  am->update();
  EXPECT_TRUE(am->isWorking());
  am->update();                                                           // ignored
  am->downServerList(server->url("list.lua").c_str(), "serverlist.lua");  // ignored
  // Waits for the first job to end, so a second job that had merely been put off would have time
  // to show itself in the checks below.
  ASSERT_TRUE(pumpUntil([&] { return !am->isWorking() && am->getHelper()->pending() == 0; }));
  EXPECT_FALSE(rec.has("serverlist"));
  EXPECT_FALSE(exists(s.writable() + "serverlist.lua"));
  int starts = 0;
  // Adds 1 for each code 101, the start of a download. Just one may appear, although update was
  // called twice.
  for (int c : rec.errors()) starts += c == 101;
  EXPECT_EQ(starts, 1);
}

TEST_F(Assets, DirectoriesSearchPathsAndTheRecordedVersion) {
  make("", "");
  const std::string d = s.writable() + "made";
  EXPECT_TRUE(am->createDirectory(d.c_str()));
  EXPECT_TRUE(am->createDirectory(d.c_str()));  // already there
  // Only the last part of a path is created, so missing parents make the call fail.
  EXPECT_FALSE(am->createDirectory((s.writable() + "no/such/parent").c_str()));
  ASSERT_EQ(::symlink(d.c_str(), (s.writable() + "ln").c_str()), 0);
  EXPECT_FALSE(am->createDirectory((s.writable() + "ln").c_str()));  // a link is not a directory
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The storage path goes in front; copies already in the list stay where they are.
  platform::FileUtils::getInstance()->setSearchPaths({"", s.writable(), "extra/"});
  am->setSearchPath();
  EXPECT_EQ(platform::FileUtils::getInstance()->getSearchPaths(),
            (std::vector<std::string>{s.writable(), "", s.writable(), "extra/"}));
  // Passed without the final slash, the path must come back with one, because file names are
  // appended to it directly.
  AssetsManager noSlash("", "", (s.root() + "/writable").c_str());
  EXPECT_EQ(std::string(noSlash.getStoragePath()), s.writable());

  setUd(kCur, "12");
  EXPECT_EQ(am->getVersion(), "12");
  am->deleteVersion();
  EXPECT_EQ(am->getVersion(), "");
}

// Fetches one list and checks what holds for success and failure alike: code 103 comes first, the
// "serverlist" call comes last, the temporary .download file is gone and storage leads the search
// paths. Each test adds its own checks on the list that remains.
class ServerList : public Assets {
 protected:
  void fetch(const std::string& path) {
    rec.calls.clear();
    make("", "");
    am->downServerList(server->url(path).c_str(), "serverlist.lua");
    ASSERT_TRUE(pumpUntil([&] { return rec.has("serverlist"); }));
    EXPECT_EQ(rec.calls.back().what, "serverlist");  // always last, whatever happened
    EXPECT_EQ(rec.errors().front(), 103);
    EXPECT_FALSE(exists(s.writable() + "serverlist.lua.download"));
    EXPECT_EQ(platform::FileUtils::getInstance()->getSearchPaths().front(), s.writable());
  }
};

TEST_F(ServerList, SignedListReplacesTheOldOne) {
  writeFile(s.writable() + "serverlist.lua", "old");
  writeFile(s.server() + "/list.lua", "return {'new'}\n");
  writeFile(s.server() + "/list.lua.sig", keys.signList("return {'new'}\n"));
  fetch("list.lua");
  EXPECT_EQ(rec.errors(), (std::vector<int>{103}));
  EXPECT_EQ(readFile(s.writable() + "serverlist.lua"), "return {'new'}\n");
}

// A new list replaces the old one only after a complete transfer and a good list signature.
// Signature trouble ends with code 6 and transfer trouble with code 1, and in both cases the old
// file must still be readable.
TEST_F(ServerList, AnythingElseKeepsTheOldList) {
  Keys other;
  writeFile(s.server() + "/list.lua", "return {'new'}\n");
  struct Case {
    const char* name;
    const char* path;
    std::function<void()> prepare;
    int code;
  } cases[] = {
      {"unsigned", "list.lua", [&] { ::unlink((s.server() + "/list.lua.sig").c_str()); }, 6},
      {"wrong key", "list.lua",
       [&] { writeFile(s.server() + "/list.lua.sig", other.signList("return {'new'}\n")); }, 6},
      {"package signature", "list.lua",
       [&] {
         // Right key and right bytes, but signed as a package. List and package signatures must
         // not be interchangeable, or one could be passed off as the other.
         writeFile(s.server() + "/list.lua.sig", keys.signPackage("serverlist", "x", "return {'new'}\n"));
       },
       6},
      {"not found", "nolist.lua", [] {}, 1},
      {"interrupted", "__cut/5000", [] {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so a list replaced by mistake in one case cannot hide behind
    // the next.
    writeFile(s.writable() + "serverlist.lua", "old");
    c.prepare();
    fetch(c.path);
    EXPECT_EQ(rec.errors().back(), c.code);
    EXPECT_EQ(readFile(s.writable() + "serverlist.lua"), "old");
  }
}

class Https : public Assets {
 protected:
  void SetUp() override {
    Assets::SetUp();
    cert = s.root() + "/cert.pem";
    std::string key = s.root() + "/key.pem";
    // Makes a self-signed certificate for the loopback IP only. No system store knows it, so it is
    // accepted only once it is named as a trust anchor.
    ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                 "/CN=127.0.0.1"
                 " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                 quote(key) + " -out " + quote(cert) + " 2>/dev/null"),
              0);
    // Serves the same folder as the plain server, so the version file written below can be reached
    // over HTTPS.
    tls.reset(new Server(s.server(), s.root(), cert, key));
    ASSERT_GT(tls->port(), 0);
    writeFile(s.server() + "/v.txt", "3\n");
  }
  void TearDown() override {
    // The CA file is set on the platform, not on the manager, so it would outlive this test if it
    // were not put back.
    platform::setCaFile("");
    tls.reset();
    Assets::TearDown();
  }
  std::string cert;
  std::unique_ptr<Server> tls;
};

TEST_F(Https, PrivateCertificateNeedsTheTrustAnchor) {
  make("", tls->url("v.txt", "https"));
  EXPECT_FALSE(am->checkUpdate());  // unknown issuer: never accepted
  platform::setCaFile(cert);
  // Same URL and same manager as the refused check above. Only the CA file has changed, so trust
  // in the issuer is what makes the difference.
  EXPECT_TRUE(am->checkUpdate());
  // The certificate names 127.0.0.1, not localhost: the host name is checked too.
  make("", "https://localhost:" + std::to_string(tls->port()) + "/v.txt");
  // The issuer is still trusted here, so this refusal comes from the host name alone.
  EXPECT_FALSE(am->checkUpdate());
}

}  // namespace
