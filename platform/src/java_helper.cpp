// Java helper: one VM, per-thread environments (threads attached here detach when they
// end), class lookups through the system class loader, a cache of found methods, and the
// UTF-8 / UTF-16 conversions for every string that crosses to Java.
#include "platform/java_helper.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/engine_log.h"

namespace platform {
namespace {

// Recursive: a class initialiser run by a lookup may call back into a lookup.
std::recursive_mutex g_mutex;
std::atomic<JavaVM*> g_vm{nullptr};
jobject g_loader = nullptr;       // global ref to the system class loader
jmethodID g_loadClass = nullptr;  // ClassLoader.loadClass(String)

struct FoundMethod {
  jclass cls;  // global ref
  jmethodID id;
};
std::unordered_map<std::string, jclass> g_classes;       // class path -> global ref
std::unordered_map<std::string, FoundMethod> g_methods;  // class path, name, signature
// Bumped (under g_mutex) whenever the cached references lose their meaning.
std::atomic<unsigned> g_generation{1};

// The last few methods found on this thread: a repeated call needs no key, hash or lock.
struct RecentMethod {
  unsigned generation = 0;
  std::string classPath, method, signature;
  FoundMethod found{};
};
const int kRecent = 4;
thread_local RecentMethod t_recent[kRecent];
thread_local int t_recentNext = 0;

const FoundMethod* recentMethod(const char* classPath, const char* method, const char* signature) {
  unsigned gen = g_generation.load(std::memory_order_acquire);
  for (const RecentMethod& r : t_recent)
    if (r.generation == gen && std::strcmp(r.method.c_str(), method) == 0 &&
        std::strcmp(r.classPath.c_str(), classPath) == 0 && std::strcmp(r.signature.c_str(), signature) == 0)
      return &r.found;
  return nullptr;
}

// Caller holds g_mutex.
void rememberMethod(const char* classPath, const char* method, const char* signature, FoundMethod found) {
  RecentMethod& r = t_recent[t_recentNext];
  t_recentNext = (t_recentNext + 1) % kRecent;
  r.generation = g_generation.load(std::memory_order_relaxed);
  r.classPath = classPath;
  r.method = method;
  r.signature = signature;
  r.found = found;
}

pthread_key_t g_detachKey;
pthread_once_t g_detachOnce = PTHREAD_ONCE_INIT;

void detachThread(void* vm) {
  // Only from the VM still in use: one destroyed at exit has no threads left to detach.
  if (vm && vm == g_vm.load()) static_cast<JavaVM*>(vm)->DetachCurrentThread();
}
void makeDetachKey() {
  pthread_key_create(&g_detachKey, detachThread);
}

const char* orNull(const char* s) {
  return s ? s : "(null)";
}

// Caller holds g_mutex. Finds the system class loader once; on a thread with no Java
// frames FindClass would otherwise pick a loader by context.
void cacheLoader(JNIEnv* env) {
  if (g_loader) return;
  jclass cl = env->FindClass("java/lang/ClassLoader");
  if (!cl) {
    JavaHelper::clearException(env);
    return;
  }
  jmethodID getSystem = env->GetStaticMethodID(cl, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  jmethodID loadClass = env->GetMethodID(cl, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  jobject loader = getSystem && loadClass ? env->CallStaticObjectMethod(cl, getSystem) : nullptr;
  if (!JavaHelper::clearException(env) && loader) {
    g_loader = env->NewGlobalRef(loader);
    g_loadClass = loadClass;
  }
  if (loader) env->DeleteLocalRef(loader);
  env->DeleteLocalRef(cl);
}

// Caller holds g_mutex. A local ref to the class, or null (reported).
jclass findClass(JNIEnv* env, const char* classPath) {
  auto it = g_classes.find(classPath);
  if (it != g_classes.end()) return static_cast<jclass>(env->NewLocalRef(it->second));
  cacheLoader(env);
  jclass cls = nullptr;
  if (g_loader && classPath[0] != '[') {
    std::string dotted = classPath;
    for (char& c : dotted)
      if (c == '/') c = '.';
    jstring name = JavaHelper::newString(env, dotted.data(), dotted.size());
    if (name) {
      cls = static_cast<jclass>(env->CallObjectMethod(g_loader, g_loadClass, name));
      env->DeleteLocalRef(name);
    }
  } else {
    cls = env->FindClass(classPath);
  }
  if (JavaHelper::clearException(env) || !cls) {
    if (cls) env->DeleteLocalRef(cls);
    engineLog("Failed to find class %s", classPath);
    return nullptr;
  }
  if (jobject global = env->NewGlobalRef(cls)) g_classes[classPath] = static_cast<jclass>(global);
  return cls;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Logs one Java string, line by line (a stack trace), its first lines only.
void logLines(const std::string& text) {
  const int kMaxLines = 12;
  size_t pos = 0;
  bool first = true;
  int lines = 0;
  while (pos < text.size()) {
    if (lines == kMaxLines) {
      engineLog("\t...");
      break;
    }
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    std::string line = text.substr(pos, stop - pos);
    if (!line.empty()) {
      if (first)
        engineLog("Java exception: %s", line.c_str());
      else
        engineLog("%s", line.c_str());
      first = false;
      ++lines;
    }
    pos = end + 1;
  }
  if (first) engineLog("Java exception");
}

// Stack trace of t through printStackTrace(PrintWriter); its toString when that fails.
std::string describe(JNIEnv* env, jthrowable t) {
  std::string text;
  if (env->PushLocalFrame(16) != 0) {
    env->ExceptionClear();
    return text;
  }
  jclass swCls = env->FindClass("java/io/StringWriter");
  jclass pwCls = swCls ? env->FindClass("java/io/PrintWriter") : nullptr;
  jclass thCls = pwCls ? env->FindClass("java/lang/Throwable") : nullptr;
  jobject sw = nullptr;
  if (thCls) {
    jmethodID swNew = env->GetMethodID(swCls, "<init>", "()V");
    jmethodID pwNew = env->GetMethodID(pwCls, "<init>", "(Ljava/io/Writer;)V");
    jmethodID print = env->GetMethodID(thCls, "printStackTrace", "(Ljava/io/PrintWriter;)V");
    jmethodID flush = env->GetMethodID(pwCls, "flush", "()V");
    sw = swNew ? env->NewObject(swCls, swNew) : nullptr;
    jobject pw = sw && pwNew ? env->NewObject(pwCls, pwNew, sw) : nullptr;
    if (pw && print && flush) {
      env->CallVoidMethod(t, print, pw);
      if (!env->ExceptionCheck()) env->CallVoidMethod(pw, flush);
    }
    if (env->ExceptionCheck() || !pw) sw = nullptr;
  }
  env->ExceptionClear();
  jobject target = sw ? sw : t;
  jclass objCls = env->FindClass("java/lang/Object");
  jmethodID toString = objCls ? env->GetMethodID(objCls, "toString", "()Ljava/lang/String;") : nullptr;
  jstring s = toString ? static_cast<jstring>(env->CallObjectMethod(target, toString)) : nullptr;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    s = nullptr;
  }
  text = JavaHelper::toUTF8(env, s);
  env->PopLocalFrame(nullptr);
  return text;
}

}  // namespace

void JavaHelper::setJavaVM(JavaVM* vm) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (vm != g_vm) {
    // References of another VM mean nothing in this one.
    g_loader = nullptr;
    g_loadClass = nullptr;
    g_classes.clear();
    g_methods.clear();
    g_generation.fetch_add(1, std::memory_order_release);
  }
  g_vm = vm;
  if (!vm) return;
  // At library load the loading thread is the VM's own: the loader is known from here on.
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK && env) cacheLoader(env);
}

JavaVM* JavaHelper::getJavaVM() {
  return g_vm;
}

JNIEnv* JavaHelper::getEnv() {
  JavaVM* vm = getJavaVM();
  if (!vm) return nullptr;
  JNIEnv* env = nullptr;
  jint rc = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
  if (rc == JNI_OK) return env;
  if (rc != JNI_EDETACHED) {
    engineLog("Failed to get the JNI environment: %d", static_cast<int>(rc));
    return nullptr;
  }
  // As a daemon: a thread of the engine never keeps the VM from shutting down.
  if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK || !env) {
    engineLog("Failed to attach the thread to the Java VM");
    return nullptr;
  }
  pthread_once(&g_detachOnce, makeDetachKey);
  pthread_setspecific(g_detachKey, vm);
  return env;
}

namespace {

// Caller holds g_mutex. The method, its class's global reference in *found (null when
// none could be made) and a local reference in *local; false (reported) when not found.
bool findMethod(JNIEnv* env, const char* classPath, const char* method, const char* signature,
                FoundMethod* found, jclass* local) {
  // A key of its own: a class initialiser run by GetStaticMethodID may look up again on
  // this thread before this lookup stores its result.
  std::string key(classPath);
  key += '\0';
  key += method;
  key += '\0';
  key += signature;
  auto it = g_methods.find(key);
  if (it != g_methods.end()) {
    *found = it->second;
    *local = static_cast<jclass>(env->NewLocalRef(found->cls));
    return true;
  }
  jclass cls = findClass(env, classPath);
  if (!cls) return false;
  jmethodID id = env->GetStaticMethodID(cls, method, signature);
  if (JavaHelper::clearException(env) || !id) {
    engineLog("Failed to find static method id of %s.%s%s", classPath, method, signature);
    env->DeleteLocalRef(cls);
    return false;
  }
  auto c = g_classes.find(classPath);
  *found = FoundMethod{c != g_classes.end() ? c->second : nullptr, id};
  if (found->cls) g_methods[key] = *found;
  *local = cls;
  return true;
}

// Both forms of the lookup: the class as a new local reference, or as the cached global one.
bool lookupStatic(JavaMethodInfo& info, const char* classPath, const char* method, const char* signature,
                  bool localRef) {
  if (!classPath || !method || !signature) {
    engineLog("Failed to find static method id of %s.%s%s: missing name", orNull(classPath), orNull(method),
              orNull(signature));
    return false;
  }
  JNIEnv* env = JavaHelper::getEnv();
  if (!env) {
    engineLog("Failed to find static method id of %s.%s: no Java VM", classPath, method);
    return false;
  }
  // A caller's leftover exception would make every call below undefined.
  JavaHelper::clearException(env);
  FoundMethod found{};
  jclass local = nullptr;
  if (const FoundMethod* recent = recentMethod(classPath, method, signature)) {
    found = *recent;
  } else {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!findMethod(env, classPath, method, signature, &found, &local)) return false;
    if (found.cls) rememberMethod(classPath, method, signature, found);
  }
  if (localRef) {
    if (!local) local = static_cast<jclass>(env->NewLocalRef(found.cls));
    if (!local) {
      JavaHelper::clearException(env);
      engineLog("Failed to find class %s: no reference", classPath);
      return false;
    }
    info.classID = local;
  } else {
    if (local) env->DeleteLocalRef(local);
    if (!found.cls) {
      engineLog("Failed to find class %s: no reference", classPath);
      return false;
    }
    info.classID = found.cls;
  }
  info.env = env;
  info.methodID = found.id;
  return true;
}

}  // namespace

bool JavaHelper::getStaticMethodInfo(JavaMethodInfo& info, const char* classPath, const char* method,
                                     const char* signature) {
  return lookupStatic(info, classPath, method, signature, true);
}

bool JavaHelper::getCachedStaticMethodInfo(JavaMethodInfo& info, const char* classPath, const char* method,
                                           const char* signature) {
  return lookupStatic(info, classPath, method, signature, false);
}

bool JavaHelper::clearException(JNIEnv* env) {
  if (!env || !env->ExceptionCheck()) return false;
  jthrowable t = env->ExceptionOccurred();
  env->ExceptionClear();
  if (!t) return true;
  logLines(describe(env, t));
  env->DeleteLocalRef(t);
  return true;
}

jstring JavaHelper::newString(JNIEnv* env, const char* bytes, size_t len) {
  static_assert(sizeof(jchar) == sizeof(char16_t), "jchar is UTF-16");
  if (!bytes) len = 0;
  // Short ASCII texts (the common case) go straight into a stack buffer.
  if (len <= 256) {
    jchar small[256];
    size_t i = 0;
    for (; i < len && static_cast<unsigned char>(bytes[i]) < 0x80; ++i)
      small[i] = static_cast<jchar>(bytes[i]);
    if (i == len) return env->NewString(small, static_cast<jsize>(len));
  }
  std::u16string units = utf8ToUtf16(bytes, len);
  return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

std::string JavaHelper::toUTF8(JNIEnv* env, jstring s) {
  if (!env || !s) return std::string();
  jsize n = env->GetStringLength(s);
  if (n <= 0) return std::string();
  std::u16string units(static_cast<size_t>(n), u'\0');
  env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(&units[0]));
  return utf16ToUtf8(units.data(), units.size());
}

std::u16string JavaHelper::utf8ToUtf16(const char* bytes, size_t len) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  std::u16string out;
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    unsigned b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    // Well-formed sequences only; an ill-formed one yields one U+FFFD for its longest
    // valid prefix (lead byte and fitting continuation bytes), and decoding resumes at
    // the first byte that does not fit.
    int need;
    uint32_t cp;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= len || s[j] < lo || s[j] > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    i = j;
    if (!ok) {
      out += u'\xFFFD';
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string JavaHelper::utf16ToUtf8(const char16_t* units, size_t len) {
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < len && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace platform
