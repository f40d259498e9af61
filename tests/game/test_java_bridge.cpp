// The Java helper and the bridge against a real JVM started in this process, the way
// game-host starts it, with the bridge test classes on the class path.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "csv/CsvUtils.h"
#include "jvm_host.h"
#include "platform/java_helper.h"
#include "platform/syslog.h"
#include "utility/CCInterface.h"

using platform::JavaHelper;
using platform::JavaMethodInfo;

namespace {

// Starts one JVM before the first test and hands it to JavaHelper. A failed start is not a test
// failure here: its message is kept in reason, and the tests that need the VM skip with that text,
// while the two pure UTF-8/UTF-16 conversion tests run either way.
class JvmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string err;
    if (gamehost::JvmHost::start(GR_TEST_CLASSES, &err)) {
      JavaHelper::setJavaVM(gamehost::JvmHost::vm());
    } else {
      reason = err;
    }
  }
  void TearDown() override {
    // The helper lets go of the VM before the host shuts it down, so no lookup can reach a VM that
    // is ending.
    JavaHelper::setJavaVM(nullptr);
    gamehost::JvmHost::shutdown();
  }
  // Static, because REQUIRE_JVM reads it from test bodies that hold no pointer to the environment
  // object.
  static std::string reason;
};
std::string JvmEnvironment::reason;
// Registered from a static initialiser, so it is in place before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; inside a helper or lambda the test itself would carry on.
#define REQUIRE_JVM()                                                          \
  do {                                                                         \
    if (!gamehost::JvmHost::running()) GTEST_SKIP() << JvmEnvironment::reason; \
  } while (0)

// Calls a static Java method without arguments that returns int. A failed lookup gives -1000,
// which differs from every value the tests expect. The class reference from getStaticMethodInfo
// belongs to the caller, so it is released here, after any exception from the call has been
// cleared.
int callIntMethod(const char* cls, const char* name) {
  JavaMethodInfo info;
  if (!JavaHelper::getStaticMethodInfo(info, cls, name, "()I")) return -1000;
  int r = info.env->CallStaticIntMethod(info.classID, info.methodID);
  JavaHelper::clearException(info.env);
  info.env->DeleteLocalRef(info.classID);
  return r;
}

std::u16string units(std::initializer_list<char16_t> u) {
  return std::u16string(u);
}

}  // namespace

// Pins how many U+FFFD an ill-formed input yields: one for each longest run that could still have
// begun a valid character, otherwise one per byte. E4 B8 is a valid start cut short, so it gives
// one. ED A0 80 gives three, since A0 may not follow ED and neither A0 nor 80 can start a
// character. After a cut-short F0 9F 98, the next F0 starts afresh and its character survives.
TEST(JavaStrings, Utf8ToUtf16ReplacesEachIllFormedSequence) {
  struct Case {
    std::string bytes;
    std::u16string want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xB8A" would be read as one escape, not as B8 and the letter A.
  const std::vector<Case> cases = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), units({'a', 0, 'b'})},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE4\xB8\xAD", u"\u4E2D"},
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})},
      {"\xFF", u"\uFFFD"},
      {"\x80", u"\uFFFD"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},                      // overlong NUL
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8", u"\uFFFD"},                            // cut short: one replacement
      {"\xE4\xB8"
       "A",
       u"\uFFFDA"},
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xF0\x9F\x98"
       "\xF0\x9F\x98\x80",
       units({0xFFFD, 0xD83D, 0xDE00})},
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xC2", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JavaHelper::utf8ToUtf16(c.bytes.data(), c.bytes.size()), c.want)
        << "input of " << c.bytes.size();
  }
}

// A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600, four bytes in UTF-8. In D800 'a' DC00 neither half has its partner, so
// both become EF BF BD and the letter between them stays.
TEST(JavaStrings, Utf16ToUtf8JoinsPairsAndReplacesLoneSurrogates) {
  struct Case {
    std::u16string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {u"", ""},
      {units({'a', 0, 'b'}), std::string("a\0b", 3)},
      {u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
      {units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {units({0xD800}), "\xEF\xBF\xBD"},
      {units({0xDC00, 'x'}), "\xEF\xBF\xBDx"},
      {units({0xD800, 'a', 0xDC00}),
       "\xEF\xBF\xBD"
       "a"
       "\xEF\xBF\xBD"},
      {units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) EXPECT_EQ(JavaHelper::utf16ToUtf8(c.in.data(), c.in.size()), c.want);
}

TEST(JavaStrings, CrossTheVmIntact) {
  REQUIRE_JVM();
  JNIEnv* env = JavaHelper::getEnv();
  ASSERT_NE(env, nullptr);
  // Well-formed text must come back byte for byte, zero bytes included, and ill-formed bytes as EF
  // BF BD. The case with 255 letters and one Chinese character is 258 bytes long but only 256
  // UTF-16 units, so it lies on different sides of 256 depending on what is counted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80 \xE4\xB8\xAD", "\xF0\x9F\x98\x80 \xE4\xB8\xAD"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"bad\xFF\xC0 end", "bad\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {std::string(256, 'a'), std::string(256, 'a')},  // the short path's limit
      {std::string(257, 'b'), std::string(257, 'b')},
      {std::string(255, 'c') + "\xE4\xB8\xAD", std::string(255, 'c') + "\xE4\xB8\xAD"},
      {std::string(300, 'd') + "\xFF", std::string(300, 'd') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    jstring s = JavaHelper::newString(env, c.first.data(), c.first.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(JavaHelper::toUTF8(env, s), c.second);
    env->DeleteLocalRef(s);
  }
  jstring astral = JavaHelper::newString(env, "\xF0\x9F\x98\x80", 4);
  EXPECT_EQ(env->GetStringLength(astral), 2);  // one surrogate pair
  env->DeleteLocalRef(astral);
  EXPECT_EQ(JavaHelper::toUTF8(env, nullptr), "");
}

TEST(JavaHelperLookup, FindsClassesOfTheClassPath) {
  REQUIRE_JVM();
  EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe", "answer"), 42);
  JavaMethodInfo info;
  ASSERT_TRUE(
      JavaHelper::getStaticMethodInfo(info, CCInterface::kJavaClass, "ret0", CCInterface::kSignature));
  EXPECT_NE(info.env, nullptr);
  EXPECT_NE(info.classID, nullptr);
  EXPECT_NE(info.methodID, nullptr);
  info.env->DeleteLocalRef(info.classID);
}

// Compares a Java-side thread count from before and after a native thread has used the helper, so
// a thread that stayed attached would show as a higher number.
TEST(JavaHelperLookup, WorksFromAThreadAttachedFromNativeCode) {
  REQUIRE_JVM();
  int before = callIntMethod("org/gameruntime/probe/Probe", "threads");
  int answer = 0;
  bool attached = false;
  std::thread t([&]() {
    attached = JavaHelper::getEnv() != nullptr;
    // A class no lookup has seen yet, so it is loaded from this thread.
    answer = callIntMethod("org/gameruntime/probe/Probe$Fresh", "answer");
  });
  // The join has to come before the checks: the thread writes attached and answer without a lock,
  // and it is detached only as it ends.
  t.join();
  EXPECT_TRUE(attached);
  EXPECT_EQ(answer, 43);
  // The thread was detached when it ended.
  EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe", "threads"), before);
}

TEST(JavaHelperLookup, FailuresAreReportedAndLeaveNothingPending) {
  REQUIRE_JVM();
  JNIEnv* env = JavaHelper::getEnv();
  struct Case {
    const char* cls;
    const char* method;
    const char* sig;
    const char* line;
  };
  const Case cases[] = {
      {"com/util/Nope", "x", "()I", "Failed to find class com/util/Nope"},
      {"org/gameruntime/probe/Probe", "missing", "()I",
       "Failed to find static method id of org/gameruntime/probe/Probe.missing()I"},
      {"org/gameruntime/probe/Probe", "answer", "(I)I",
       "Failed to find static method id of org/gameruntime/probe/Probe.answer(I)I"},
      {"org/gameruntime/probe/Probe$Broken", "get", "()I",
       "Failed to find static method id of org/gameruntime/probe/Probe$Broken.get()I"},
  };
  // Each failure must return false, log its own line and leave no exception pending, since most
  // JNI calls are not allowed while one is.
  for (const Case& c : cases) {
    platform::LogCapture cap;
    JavaMethodInfo info;
    EXPECT_FALSE(JavaHelper::getStaticMethodInfo(info, c.cls, c.method, c.sig)) << c.line;
    EXPECT_TRUE(cap.contains(c.line, "engine")) << c.line;
    EXPECT_FALSE(env->ExceptionCheck());
  }
  {
    platform::LogCapture cap;
    JavaMethodInfo info;
    // The table above has already tried this class once. Only the start of the logged line is
    // compared, so the test does not depend on which java.lang error a repeated attempt raises.
    EXPECT_FALSE(JavaHelper::getStaticMethodInfo(info, "org/gameruntime/probe/Probe$Broken", "get", "()I"));
    bool described = false;
    for (const std::string& t : cap.texts("engine"))
      described |= t.rfind("Java exception: java.lang.", 0) == 0;
    EXPECT_TRUE(described);
  }
  JavaMethodInfo info;
  EXPECT_FALSE(JavaHelper::getStaticMethodInfo(info, nullptr, "x", "()I"));
  EXPECT_FALSE(JavaHelper::getStaticMethodInfo(info, "a/B", nullptr, "()I"));
}

TEST(JavaHelperLookup, RepeatedLookupsFindTheirOwnMethods) {
  REQUIRE_JVM();
  const char* cls = "org/gameruntime/probe/Probe$Values";
  const char* names[] = {"v1", "v2", "v3", "v4", "v5", "v6"};
  // Each method returns its own number, so a lookup that handed out another method's id would show
  // as a wrong value. Later rounds repeat names already looked up, and the second run does so from
  // a new thread.
  auto round = [&]() {
    for (int r = 0; r < 3; ++r)
      for (int i = 0; i < 6; ++i) EXPECT_EQ(callIntMethod(cls, names[i]), i + 1) << names[i];
  };
  round();
  std::thread(round).join();
  // The cached form hands out the helper's own reference, the same on every call.
  JavaMethodInfo a, b;
  // Unlike the reference from getStaticMethodInfo, this one stays with the helper, so the caller
  // must not delete it.
  ASSERT_TRUE(JavaHelper::getCachedStaticMethodInfo(a, cls, "v2", "()I"));
  ASSERT_TRUE(JavaHelper::getCachedStaticMethodInfo(b, cls, "v2", "()I"));
  EXPECT_EQ(a.classID, b.classID);
  EXPECT_EQ(a.env->CallStaticIntMethod(a.classID, a.methodID), 2);
  EXPECT_FALSE(JavaHelper::getCachedStaticMethodInfo(a, cls, "v7", "()I"));
  // After the VM is set again nothing found before is used.
  JavaVM* vm = JavaHelper::getJavaVM();
  JavaHelper::setJavaVM(nullptr);
  // This same lookup succeeded a moment ago, so false here shows that a cached entry is not handed
  // out without a VM.
  EXPECT_FALSE(JavaHelper::getCachedStaticMethodInfo(a, cls, "v2", "()I"));
  JavaHelper::setJavaVM(vm);
  round();
}

// Native body of a method of Probe$Nested. It makes a second lookup while the one that triggered
// the class initialiser is still under way on the same thread.
jint JNICALL lookUpInner(JNIEnv*, jclass) {
  return callIntMethod("org/gameruntime/probe/Probe$Nested", "inner");
}

TEST(JavaHelperLookup, ALookupInsideAClassInitialiserKeepsBothApart) {
  REQUIRE_JVM();
  JNIEnv* env = JavaHelper::getEnv();
  // Loaded, not initialised (FindClass would run the initialiser before the natives exist).
  jclass loaderCls = env->FindClass("java/lang/ClassLoader");
  jmethodID getSystem =
      env->GetStaticMethodID(loaderCls, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  jmethodID loadClass = env->GetMethodID(loaderCls, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  jobject loader = env->CallStaticObjectMethod(loaderCls, getSystem);
  // loadClass takes the dotted class name, not the slashed form used by FindClass and the helper.
  jstring name = env->NewStringUTF("org.gameruntime.probe.Probe$Nested");
  jclass nested = static_cast<jclass>(env->CallObjectMethod(loader, loadClass, name));
  EXPECT_FALSE(JavaHelper::clearException(env));
  ASSERT_NE(nested, nullptr);
  JNINativeMethod natives[] = {
      {const_cast<char*>("lookUpInner"), const_cast<char*>("()I"), reinterpret_cast<void*>(lookUpInner)}};
  // The natives must be registered before the first lookup of the class, because its initialiser
  // calls lookUpInner and would fail with an unsatisfied link.
  ASSERT_EQ(env->RegisterNatives(nested, natives, 1), 0);
  for (jobject ref :
       {static_cast<jobject>(nested), loader, static_cast<jobject>(name), static_cast<jobject>(loaderCls)})
    env->DeleteLocalRef(ref);
  // The lookup of outer runs the initialiser, which looks up inner on this thread.
  EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe$Nested", "outer"), 7);
  EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe$Nested", "seen"), 8);
  // A thread of its own sees the shared cache only.
  std::thread([]() {
    EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe$Nested", "inner"), 8);
    EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe$Nested", "outer"), 7);
  }).join();
}

TEST(JavaHelperLookup, ExceptionsAreDescribedAndCleared) {
  REQUIRE_JVM();
  JavaMethodInfo info;
  ASSERT_TRUE(JavaHelper::getStaticMethodInfo(info, "org/gameruntime/probe/Probe", "fail", "()I"));
  JNIEnv* env = info.env;
  // The return value means nothing, as the method throws; the exception is left pending on purpose
  // for clearException to find.
  env->CallStaticIntMethod(info.classID, info.methodID);
  ASSERT_TRUE(env->ExceptionCheck());
  {
    platform::LogCapture cap;
    EXPECT_TRUE(JavaHelper::clearException(env));
    EXPECT_TRUE(
        cap.contains("Java exception: java.lang.UnsupportedOperationException: probe failure", "engine"));
    EXPECT_TRUE(cap.contains("\tat org.gameruntime.probe.Probe.fail(Probe.java:12)", "engine"));
  }
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_FALSE(JavaHelper::clearException(env));
  // One left pending by a careless caller is cleared before the next lookup.
  env->CallStaticIntMethod(info.classID, info.methodID);
  // DeleteLocalRef is one of the few JNI calls allowed while an exception is pending.
  env->DeleteLocalRef(info.classID);
  EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe", "answer"), 42);
}

TEST(JavaHelperLookup, NoVmMeansNoEnvironmentAndFalse) {
  REQUIRE_JVM();
  JavaVM* vm = JavaHelper::getJavaVM();
  // Until the VM is set back below, the checks are all EXPECT: a failing ASSERT would return early
  // and leave the later tests without a VM.
  JavaHelper::setJavaVM(nullptr);
  {
    platform::LogCapture cap;
    JavaMethodInfo info;
    EXPECT_EQ(JavaHelper::getEnv(), nullptr);
    EXPECT_FALSE(JavaHelper::getStaticMethodInfo(info, "org/gameruntime/probe/Probe", "answer", "()I"));
    EXPECT_TRUE(cap.contains(
        "Failed to find static method id of org/gameruntime/probe/Probe.answer: no Java VM", "engine"));
    EXPECT_EQ(checkReinstall(), 0);
    EXPECT_FALSE(CCInterface::instance()->callJavaFunction("ret0", "", "", "", "", ""));
  }
  JavaHelper::setJavaVM(vm);
  EXPECT_EQ(callIntMethod("org/gameruntime/probe/Probe", "answer"), 42);
}

// The value is kept on the Java side: it is set as text through the bridge and read back as a
// number. The test ends by setting 0 again, which its first check relies on if the tests are
// repeated in one process.
TEST(CheckReinstall, ReturnsWhatTheEngineHelperClassSays) {
  REQUIRE_JVM();
  EXPECT_EQ(checkReinstall(), 0);
  EXPECT_TRUE(CCInterface::instance()->callJavaFunction("setReinstall", "5", "", "", "", ""));
  EXPECT_EQ(checkReinstall(), 5);
  EXPECT_TRUE(CCInterface::instance()->callJavaFunction("setReinstall", "0", "", "", "", ""));
  EXPECT_EQ(checkReinstall(), 0);
}

// A missing method, an empty name and a Java exception all come back as plain false, and the
// bridge must still work afterwards.
TEST(CCInterfaceCall, ResultsAndFailures) {
  REQUIRE_JVM();
  CCInterface* cc = CCInterface::instance();
  EXPECT_TRUE(cc->callJavaFunction("ret0", "a", "b", "c", "d", "e"));
  EXPECT_FALSE(cc->callJavaFunction("ret1", "", "", "", "", ""));
  EXPECT_FALSE(cc->callJavaFunction("retMinus1", "", "", "", "", ""));
  EXPECT_FALSE(cc->callJavaFunction("wrongSignature", "", "", "", "", ""));
  EXPECT_FALSE(cc->callJavaFunction("", "", "", "", "", ""));
  {
    platform::LogCapture cap;
    EXPECT_FALSE(cc->callJavaFunction("throwing", "x", "", "", "", ""));
    EXPECT_TRUE(cap.contains("Java exception: java.lang.IllegalStateException: thrown by the bridge test: x",
                             "engine"));
  }
  EXPECT_FALSE(JavaHelper::getEnv()->ExceptionCheck());
  EXPECT_TRUE(cc->callJavaFunction("ret0", "", "", "", "", ""));
  CCInterface::destroyInstance();
  EXPECT_FALSE(CCInterface::hasInstance());
  // Asking for the interface again makes a new instance, whose event handle is 0. The old cc
  // pointer is not used after the first destroyInstance, and the second one removes the new
  // instance.
  EXPECT_EQ(getCCInterface()->getEventHandle(), 0);
  CCInterface::destroyInstance();
}
