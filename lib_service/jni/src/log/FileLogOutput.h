// A log output writing one file per calendar day: NAME-YYYY-MM-DD.log.
// Opening moves an earlier file of the same day aside to the lowest free ".N".
#pragma once
#include <time.h>

#include <string>

#include "log/Logger.h"
#include "thread/Critical.h"

namespace service {
namespace log {

// Wall-clock source of the loggers (file dates and line headers).
typedef time_t (*log_time_func_t)();
void setLogTimeSource(log_time_func_t fn);  // null restores the system clock
time_t logNow();

class CFileLogOutput : public ILogOutput {
 public:
  CFileLogOutput();
  ~CFileLogOutput() override;

  int open(char const* name) override;
  void close() override;
  long write(char const* buf, size_t len) override;
  std::string get_name() const override { return m_strName; }

  bool isOpen() const { return m_fd >= 0; }

 private:
  int _open(char const* name, const struct tm& now);

  int m_fd;
  std::string m_strName;
  struct tm m_tmDate;
  CCriticalLinux m_lockFile;
  CCriticalLinux m_lockDate;
};

}  // namespace log
}  // namespace service
