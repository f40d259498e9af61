// The JVM of game-host: libjvm.so loaded with dlopen, JNI_CreateJavaVM on the calling
// thread, the host layer's loader class for System.load and for the JVM's output.
#include "jvm_host.h"

#include <dlfcn.h>
#include <glob.h>
#include <jni.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace gamehost {
namespace {

// Runs one Java VM inside the process and keeps it in g_vm, with the loader class in g_loader.
// start() looks for a libjvm.so, creates the VM with the host classes first on the class path,
// then registers nativeLog so that Java output can reach the host's log. loadLibrary() needs both
// globals set and calls the loader's static `load`. shutdown() flushes the log, releases the class
// and destroys the VM; start() also uses it to back out when the loader class is missing.
const char kLoaderClass[] = "org/gameruntime/platform/HostLoader";

JavaVM* g_vm = nullptr;
jclass g_loader = nullptr;  // global ref

bool isFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dirName(const std::string& p) {
  size_t slash = p.rfind('/');
  // A path without a slash gives ".", and "/usr/bin/java" gives "/usr/bin".
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// One log line in the host's log format ("P/tag: text"), written in one piece.
void logLine(char prio, const char* tag, const char* text, size_t len) {
  std::string out;
  out.reserve(len + 32);
  out += prio;
  out += '/';
  out += tag;
  out += ": ";
  out.append(text, len);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void logLine(char prio, const char* tag, const std::string& text) {
  logLine(prio, tag, text.data(), text.size());
}

char prioLetter(jint prio) {
  switch (prio) {
    case 2:
      return 'V';
    case 3:
      return 'D';
    case 4:
      return 'I';
    case 5:
      return 'W';
    case 6:
      return 'E';
    // Any value outside 2 to 6 is logged as F.
    default:
      return 'F';
  }
}

// HostLoader.log: the JVM's System.out and System.err, one line at a time.
void JNICALL nativeLog(JNIEnv* env, jclass, jint prio, jstring tag, jbyteArray text) {
  // The tag stays "java" when Java passes null or its characters cannot be fetched.
  std::string t = "java";
  if (tag) {
    if (const char* c = env->GetStringUTFChars(tag, nullptr)) {
      t = c;
      env->ReleaseStringUTFChars(tag, c);
    }
  }
  std::string line;
  if (text) {
    jsize n = env->GetArrayLength(text);
    line.resize(static_cast<size_t>(n));
    // The bytes are copied as they come, with no string conversion on the way.
    if (n > 0) env->GetByteArrayRegion(text, 0, n, reinterpret_cast<jbyte*>(&line[0]));
  }
  logLine(prioLetter(prio), t.c_str(), line);
}

// The pending exception as text (its toString), cleared.
std::string takeException(JNIEnv* env) {
  jthrowable ex = env->ExceptionOccurred();
  if (!ex) return "";
  // The exception must be cleared before the lookups below, because JNI allows very few calls
  // while one is pending.
  env->ExceptionClear();
  std::string text = "Java exception";
  jclass obj = env->FindClass("java/lang/Object");
  jmethodID toString = obj ? env->GetMethodID(obj, "toString", "()Ljava/lang/String;") : nullptr;
  jstring s = toString ? static_cast<jstring>(env->CallObjectMethod(ex, toString)) : nullptr;
  // toString or the lookups may throw as well; that exception is dropped and the general text
  // stays, so the caller gets an environment with nothing pending.
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (s) {
    if (const char* c = env->GetStringUTFChars(s, nullptr)) {
      text = c;
      env->ReleaseStringUTFChars(s, c);
    }
    env->DeleteLocalRef(s);
  }
  if (obj) env->DeleteLocalRef(obj);
  env->DeleteLocalRef(ex);
  return text;
}

// Gives null when no VM runs or when the calling thread is not attached to it; it never attaches a
// thread itself.
JNIEnv* currentEnv() {
  if (!g_vm) return nullptr;
  JNIEnv* env = nullptr;
  if (g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return env;
}

std::string exePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void addGlob(const char* pattern, std::vector<std::string>* out) {
  glob_t g;
  if (::glob(pattern, 0, nullptr, &g) == 0) {
    // glob returns its matches sorted, so the order of candidates is stable; a pattern with no
    // match adds nothing.
    for (size_t i = 0; i < g.gl_pathc; ++i) out->push_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
}

}  // namespace

// Collects candidates in order of preference and returns the first that is a regular file:
// JAVA_HOME, the java on PATH, installed directories with 17 in their name, the default, then any
// other. An empty result means none was found.
std::string JvmHost::findLibJvm() {
  std::vector<std::string> candidates;
  const char* home = std::getenv("JAVA_HOME");
  if (home && *home) {
    candidates.push_back(std::string(home) + "/lib/server/libjvm.so");
    candidates.push_back(std::string(home) + "/jre/lib/amd64/server/libjvm.so");
  }
  // The java on PATH: <jdk>/bin/java -> <jdk>/lib/server/libjvm.so.
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t pos = 0;
    while (pos <= p.size()) {
      size_t colon = p.find(':', pos);
      std::string dir = p.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // Moving past the end stops the loop after the last entry. For "/a:/b" (size 5), pos goes 0,
      // 3, 6.
      pos = colon == std::string::npos ? p.size() + 1 : colon + 1;
      if (dir.empty()) continue;
      std::string java = dir + "/java";
      if (!isFile(java)) continue;
      // The java on PATH is often a symbolic link, so it is resolved first: /usr/bin/java may lead
      // to <jdk>/bin/java, and taking dirName twice gives <jdk>.
      if (char* real = ::realpath(java.c_str(), nullptr)) {
        candidates.push_back(dirName(dirName(real)) + "/lib/server/libjvm.so");
        std::free(real);
      }
      // Only the first java on PATH counts, as it would for a shell.
      break;
    }
  }
  addGlob("/usr/lib/jvm/*17*/lib/server/libjvm.so", &candidates);
  candidates.push_back("/usr/lib/jvm/default-java/lib/server/libjvm.so");
  addGlob("/usr/lib/jvm/*/lib/server/libjvm.so", &candidates);
  for (const std::string& c : candidates)
    if (isFile(c)) return c;
  return "";
}

std::string JvmHost::hostClassesDir() {
  std::string exe = exePath();
  // The classes are expected beside the executable, or under the working directory if its path
  // cannot be read.
  return (exe.empty() ? std::string(".") : dirName(exe)) + "/host-classes";
}

bool JvmHost::start(const std::string& classPath, std::string* err) {
  auto fail = [err](const std::string& why) {
    if (err) *err = why;
    return false;
  };
  // A second call changes nothing: its classPath is ignored and the running VM is kept.
  if (g_vm) return true;
  std::string classes = hostClassesDir();
  if (!isDir(classes)) return fail("the host layer's Java classes are missing (" + classes + ")");
  std::string lib = findLibJvm();
  if (lib.empty()) return fail("no JDK found (set JAVA_HOME or install openjdk-17-jdk-headless)");
  // Kept loaded for the life of the process: a JVM cannot be unloaded.
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(std::string("cannot load ") + lib + ": " + ::dlerror());
  using CreateFn = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateFn>(::dlsym(handle, "JNI_CreateJavaVM"));
  if (!create) return fail(lib + " has no JNI_CreateJavaVM");

  std::vector<std::string> opts = {
      "-Djava.class.path=" + classes + (classPath.empty() ? "" : ":" + classPath),
      // The process keeps its own signals (SIGINT, SIGTERM, SIGQUIT); the VM still uses
      // SIGSEGV internally, which is why AddressSanitizer needs handle_segv=0.
      "-Xrs",
      "-Dfile.encoding=UTF-8",
      // A small, quick-starting VM: games and tests call a few static methods.
      "-XX:+UseSerialGC",
      "-XX:TieredStopAtLevel=1",
      "-XX:-UsePerfData",
      "-Xmx256m",
  };
  // These entries only point into the strings of opts, so opts must stay alive and unchanged until
  // the VM has been created.
  std::vector<JavaVMOption> options(opts.size());
  for (size_t i = 0; i < opts.size(); ++i) {
    options[i].optionString = const_cast<char*>(opts[i].c_str());
    options[i].extraInfo = nullptr;
  }
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  // An option the VM does not know makes creation fail instead of being skipped, so changes to the
  // list above must suit each JDK that findLibJvm can return.
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jint rc = create(&vm, reinterpret_cast<void**>(&env), &args);
  if (rc != JNI_OK || !vm || !env) return fail("JNI_CreateJavaVM failed with " + std::to_string(rc));
  // Set before the class lookup because shutdown(), used on the failure path below, does nothing
  // while g_vm is null.
  g_vm = vm;

  jclass loader = env->FindClass(kLoaderClass);
  if (!loader) {
    // The text is taken before shutdown(), after which env can no longer be used.
    std::string ex = takeException(env);
    shutdown();
    return fail(std::string("the host layer's loader class is missing: ") + ex);
  }
  // A local reference is valid only in the thread that made it; the global one serves later calls
  // until shutdown() deletes it.
  g_loader = static_cast<jclass>(env->NewGlobalRef(loader));
  env->DeleteLocalRef(loader);
  JNINativeMethod natives[] = {{const_cast<char*>("log"), const_cast<char*>("(ILjava/lang/String;[B)V"),
                                reinterpret_cast<void*>(nativeLog)}};
  jmethodID install = nullptr;
  // Each step runs only if the one before succeeded. A failure leaves an exception pending, which
  // becomes a warning below, and start() still returns true.
  if (env->RegisterNatives(g_loader, natives, 1) == 0)
    install = env->GetStaticMethodID(g_loader, "installLog", "()V");
  if (install) env->CallStaticVoidMethod(g_loader, install);
  if (env->ExceptionCheck()) {
    // The VM still works; its output just keeps going to the standard streams.
    logLine('W', "jvm", "cannot route the JVM's output to the log: " + takeException(env));
  }
  return true;
}

bool JvmHost::loadLibrary(const std::string& libPath, std::string* err) {
  JNIEnv* env = currentEnv();
  if (!env || !g_loader) {
    if (err) *err = "no Java VM";
    return false;
  }
  // A failed lookup or string leaves its exception pending and skips the steps after it, so the
  // single check below covers all of them.
  jmethodID load = env->GetStaticMethodID(g_loader, "load", "(Ljava/lang/String;)V");
  jstring path = load ? env->NewStringUTF(libPath.c_str()) : nullptr;
  if (path) env->CallStaticVoidMethod(g_loader, load, path);
  if (path) env->DeleteLocalRef(path);
  if (env->ExceptionCheck() || !load || !path) {
    std::string ex = takeException(env);
    // Used when a step failed without leaving an exception to describe it.
    if (ex.empty()) ex = "cannot call the loader";
    logLine('E', "jvm", "System.load(" + libPath + ") failed: " + ex);
    if (err) *err = ex;
    return false;
  }
  return true;
}

bool JvmHost::running() {
  return g_vm != nullptr;
}

JavaVM* JvmHost::vm() {
  return g_vm;
}

void JvmHost::shutdown() {
  if (!g_vm) return;
  // On a thread not attached to the VM there is no env, so the flush and the release of the class
  // are skipped.
  if (JNIEnv* env = currentEnv()) {
    if (g_loader) {
      // Flushed while the VM can still run Java code; an exception from it is dropped so that
      // shutdown goes on.
      jmethodID flush = env->GetStaticMethodID(g_loader, "flushLog", "()V");
      if (flush) env->CallStaticVoidMethod(g_loader, flush);
      if (env->ExceptionCheck()) env->ExceptionClear();
      env->DeleteGlobalRef(g_loader);
    }
  }
  g_loader = nullptr;
  // Waits for the VM's non-daemon threads, as a Java program's end does.
  g_vm->DestroyJavaVM();
  // Cleared only after DestroyJavaVM returns, so running() stays true while remaining Java threads
  // finish.
  g_vm = nullptr;
}

}  // namespace gamehost
