// Watches the assets directory (every subdirectory, the pack included) with inotify.
#pragma once
#include <map>
#include <set>
#include <string>

namespace gamehost {

class Watcher {
 public:
  ~Watcher();
  // Watches root and every directory below it except skip (the writable directory, when it
  // lies inside). False with a reason when inotify is not available.
  bool start(const std::string& root, const std::string& skip, std::string* err);
  int fd() const { return m_fd; }
  // Reads what is waiting without blocking; true when a relevant file changed.
  bool drain();
  // After a change: waits until quietMs pass without another one (a burst of writes is one
  // change), then hands over the names that changed (relative to root) and forgets them.
  std::set<std::string> settle(int quietMs);
  // Blocks until a relevant change or an interrupt; false on interrupt.
  bool waitForChange();

 private:
  void addTree(const std::string& rel);
  static bool ignored(const std::string& name);

  int m_fd = -1;
  std::string m_root;
  std::string m_skip;
  std::map<int, std::string> m_dirs;  // watch descriptor -> directory relative to root ("" for root)
  std::set<std::string> m_changed;
};

}  // namespace gamehost
