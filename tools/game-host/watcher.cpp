// inotify over the assets tree: new directories are watched as they appear, editors'
// scratch files are ignored, and a burst of writes settles into one change.
#include "watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "runner.h"

namespace gamehost {
namespace {
// Turns kernel events on a tree of directories into a set of changed paths relative to the root.
// start() opens the descriptor and addTree() registers directories recursively, recording each
// watch descriptor in m_dirs. drain() uses that map to turn an event back into a path and adds it
// to m_changed. A caller sleeps in waitForChange() or polls fd() itself, then calls settle(),
// which keeps draining until things go quiet and empties the set.
const uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;

bool endsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
}  // namespace

Watcher::~Watcher() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Watcher::ignored(const std::string& name) {
  // Hidden files, backups and the scratch files editors write before the real one.
  return name.empty() || name[0] == '.' || name[0] == '#' || endsWith(name, "~") || endsWith(name, ".swp") ||
         endsWith(name, ".swx") || endsWith(name, ".tmp") || name == "4913";
}

bool Watcher::start(const std::string& root, const std::string& skip, std::string* err) {
  // Trailing slashes go because paths are joined and compared as text: root "/a/" must give "/a/b"
  // to match a skip of "/a/b". A lone "/" stays.
  m_root = root;
  while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
  m_skip = skip;
  while (m_skip.size() > 1 && m_skip.back() == '/') m_skip.pop_back();
  m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0) {
    *err = std::strerror(errno);
    return false;
  }
  addTree("");
  if (m_dirs.empty()) {
    *err = "cannot watch " + m_root + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Watcher::addTree(const std::string& rel) {
  std::string path = rel.empty() ? m_root : m_root + "/" + rel;
  if (path == m_skip) return;
  // The watch is placed before the directory is read, so a subdirectory created in between is
  // either listed below or reported as an event. Watching the same directory again returns the
  // same descriptor and just rewrites its entry.
  int wd = ::inotify_add_watch(m_fd, path.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return;
  m_dirs[wd] = rel;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || ignored(name)) continue;
    struct stat st;
    std::string child = path + "/" + name;
    // lstat does not follow symbolic links, so a link that points back up the tree cannot make the
    // recursion endless.
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      addTree(rel.empty() ? name : rel + "/" + name);
  }
  ::closedir(d);
}

bool Watcher::drain() {
  if (m_fd < 0) return false;
  bool any = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      auto dir = m_dirs.find(ev->wd);
      if (dir == m_dirs.end()) continue;
      // The kernel has dropped this watch, for instance because the directory was deleted, so its
      // descriptor no longer stands for a path.
      if (ev->mask & IN_IGNORED) {
        m_dirs.erase(dir);
        continue;
      }
      std::string name = ev->len ? std::string(ev->name) : std::string();
      // An event about the watched directory itself carries no name, and ignored() rejects an
      // empty one.
      if (ignored(name)) continue;
      std::string rel = dir->second.empty() ? name : dir->second + "/" + name;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) addTree(rel);
        // A directory moved in or out may bring or take files, so it goes on to be recorded as a
        // change.
        if (ev->mask & (IN_CREATE | IN_DELETE)) continue;  // an empty directory changes nothing
      } else if (ev->mask & IN_CREATE) {
        continue;  // the write that follows (IN_CLOSE_WRITE) is the change
      }
      if ((m_root + "/" + rel) == m_skip) continue;
      m_changed.insert(rel);
      any = true;
    }
  }
  return any;
}

std::set<std::string> Watcher::settle(int quietMs) {
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::seconds(3);  // a file rewritten without end
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, quietMs);
    // A result of 0 means quietMs passed in silence. Events for ignored files restart the wait
    // too.
    if (r <= 0 || interrupted()) break;
    drain();
    if (Clock::now() > giveUp) break;
  }
  std::set<std::string> out;
  out.swap(m_changed);
  return out;
}

bool Watcher::waitForChange() {
  while (!interrupted()) {
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    // Events that were all ignored make drain() return false, and the sleep resumes.
    if (r > 0 && drain()) return true;
  }
  return false;
}

}  // namespace gamehost
