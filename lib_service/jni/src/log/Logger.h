// Named file loggers: the registry CLog hands out CLogger handles by name;
// each handle formats "(MM-DD hh:mm:ss) [LEVEL]:" lines into a shared output.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/Buffer.h"
#include "base/RefObj.h"
#include "thread/Critical.h"

namespace service {
namespace log {

// Directory prefix of log files.
extern char g_szLogPath[512];

// Each level is its own bit, so levels combine into a handle's mask. The default mask of 255
// covers all five, whose sum is 31.
enum LogLevel : short {
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_WARN = 2,
  LOG_LEVEL_ERROR = 4,
  LOG_LEVEL_FATAL = 8,
  LOG_LEVEL_DEBUG = 16,
};

// The tag of a level in a line header ("[INFO]", ...; empty for other values).
const char* levelTag(short level);

class ILogOutput {
 public:
  // Virtual because SmartPtr deletes outputs through an ILogOutput pointer.
  virtual ~ILogOutput() {}
  virtual int open(char const* name) = 0;
  virtual void close() = 0;
  virtual long write(char const* buf, size_t len) = 0;
  virtual std::string get_name() const = 0;
};

// Shared pointer over a reference-counted holder; with bDelete the last
// share deletes the pointee.
template <typename T, bool bDelete>
class SmartPtr {
 public:
  template <typename U, bool bDel>
  class RefPtrObj : public RefObj<U> {
   public:
    explicit RefPtrObj(U const& v) : RefObj<U>(v) {}
    void destroy() override {
      // With bDel false the delete is not compiled at all, so U need not be a pointer then.
      if constexpr (bDel) {
        delete this->value();
        // Nulling the value makes a repeated destroy harmless, as deleting null does nothing.
        this->value() = nullptr;
      }
    }
  };
  typedef RefPtrObj<T, bDelete> holder_t;

  SmartPtr() : m_pHolder(nullptr) {}
  // Each call creates a separate count. Wrap a raw pointer once and copy the SmartPtr from there,
  // or two holders will each delete the same object.
  explicit SmartPtr(T const& p) : m_pHolder(new holder_t(p)) {}
  SmartPtr(const SmartPtr& o) : m_pHolder(o.m_pHolder) {
    if (m_pHolder) m_pHolder->incRef();
  }
  ~SmartPtr() {
    if (m_pHolder) m_pHolder->decRef();
  }
  SmartPtr& operator=(const SmartPtr& o) {
    if (m_pHolder == o.m_pHolder) return *this;
    // The new share is taken before the old one is dropped, and m_pHolder already points to the
    // new holder when decRef may destroy the old pointee.
    if (o.m_pHolder) o.m_pHolder->incRef();
    holder_t* old = m_pHolder;
    m_pHolder = o.m_pHolder;
    if (old) old->decRef();
    return *this;
  }

  // Null has two forms: no holder, or a holder whose value is null.
  bool is_null_ptr() const { return !m_pHolder || m_pHolder->value() == nullptr; }
  T const& operator*() const { return m_pHolder ? m_pHolder->value() : nullValue(); }
  operator T const&() const { return **this; }
  T operator->() const { return **this; }
  // Separate holders of the same pointer compare equal. A SmartPtr without a holder differs from
  // one holding null, although is_null_ptr is true for both.
  bool operator==(const SmartPtr& o) const {
    if (m_pHolder && o.m_pHolder) return m_pHolder->value() == o.m_pHolder->value();
    return m_pHolder == o.m_pHolder;
  }
  bool operator!=(const SmartPtr& o) const { return !(*this == o); }
  int32_t use_count() const { return m_pHolder ? m_pHolder->count() : 0; }

 private:
  // operator* returns a reference, so the null case needs an object that outlives the call.
  static T const& nullValue() {
    static const T s_null = T();
    return s_null;
  }
  holder_t* m_pHolder;
};

typedef SmartPtr<ILogOutput*, true> LogOutputPtr;

class CLogger {
 public:
  CLogger();
  explicit CLogger(SmartPtr<ILogOutput*, true> output);
  CLogger(const CLogger& o);
  CLogger& operator=(const CLogger& o);
  virtual ~CLogger();

  // The attribute counts the implicit this as argument 1, hence 3 for the format and 4 for its
  // values.
  void Logf(short level, char const* format, ...) __attribute__((format(printf, 3, 4)));
  void Log(short level, char const* text, size_t len);
  bool isValid() const;
  CLogger& operator<<(CLogger& (*fn)(CLogger&)) { return fn(*this); }

  uint32_t getLevelMask() const { return m_nLevelMask; }
  void setLevelMask(uint32_t mask) { m_nLevelMask = mask; }
  const SmartPtr<ILogOutput*, true>& getOutput() const { return m_ptrLogOutput; }

 private:
  bool _appendHeader(short level);
  void _flush();

  SmartPtr<ILogOutput*, true> m_ptrLogOutput;
  uint32_t m_nLevelMask;
  // Filled without a lock, so threads must not log through the same handle at once.
  CBuffer m_bufScratch;
};

class CLog {
 public:
  static CLog* GetInstance();
  ~CLog();

  CLogger getLogger(char const* name);
  void Initialize() {}
  void Destroy() {}
  void _delOutput(SmartPtr<ILogOutput*, true> output);
  size_t outputCount();

 private:
  CLog();
  // The map holds a share of its own, so an output stays open after its last handle is gone, until
  // _delOutput or the end of the registry.
  std::map<std::string, SmartPtr<ILogOutput*, true>> m_mapOutputs;
  CCriticalLinux m_lock;
};

}  // namespace log
}  // namespace service
