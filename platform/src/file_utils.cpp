// File utilities: search paths over the packaged assets and the disk, whole-file reads,
// and the resource pack fallback for packaged names that are absent.
#include "platform/file_utils.h"
#include "platform/whole_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {
FileUtils* g_files = nullptr;

bool isRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string withSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}
}  // namespace

FileUtils* FileUtils::getInstance() {
  if (!g_files) g_files = new FileUtils();
  return g_files;
}

void FileUtils::destroyInstance() {
  delete g_files;  // drops the pack with it
  g_files = nullptr;
}

void FileUtils::setAssetsRoot(const std::string& dir) {
  m_assets = withSlash(dir);
}
const std::string& FileUtils::getAssetsRoot() const {
  return m_assets;
}

void FileUtils::setWritablePath(const std::string& dir) {
  m_writable = withSlash(dir);
}

std::string FileUtils::getWritablePath() const {
  if (m_writable.empty()) {
    // No directory given: a fresh one, as a new install would have.
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/game-writable-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) m_writable = withSlash(buf.data());
  }
  return m_writable;
}

void FileUtils::setSearchPaths(const std::vector<std::string>& paths) {
  m_searchPaths = paths;
}
const std::vector<std::string>& FileUtils::getSearchPaths() const {
  return m_searchPaths;
}
void FileUtils::addSearchPath(const std::string& path, bool front) {
  if (front)
    m_searchPaths.insert(m_searchPaths.begin(), path);
  else
    m_searchPaths.push_back(path);
}

bool FileUtils::isAbsolutePath(const std::string& path) const {
  return !path.empty() && path[0] == '/';
}

bool FileUtils::isFileExist(const std::string& path) const {
  if (path.empty()) return false;
  if (isAbsolutePath(path)) return isRegularFile(path);
  return isRegularFile(m_assets + path);
}

std::string FileUtils::fullPathForFilename(const std::string& name) const {
  if (name.empty() || isAbsolutePath(name)) return name;
  bool rootListed = false;
  for (const std::string& sp : m_searchPaths) {
    if (sp.empty()) rootListed = true;
    std::string candidate = withSlash(sp) + name;
    if (isFileExist(candidate)) return candidate;
  }
  // The assets root is always searched, last unless listed.
  if (!rootListed && isFileExist(name)) return name;
  return name;
}

bool FileUtils::readPlain(const std::string& path, const char*, unsigned char** data, unsigned long* size) const {
  // Text and binary modes read alike here.
  std::string bytes;
  if (!readWholeFile(path, &bytes)) return false;
  // One spare zero byte, like the pack's results, so text users can rely on it.
  unsigned char* buf = new unsigned char[bytes.size() + 1];
  std::memcpy(buf, bytes.data(), bytes.size());
  buf[bytes.size()] = 0;
  *data = buf;
  *size = bytes.size();
  return true;
}

unsigned char* FileUtils::getFileData(const char* name, const char* mode, unsigned long* size) {
  if (size) *size = 0;
  if (!name || !mode || !*name) return nullptr;
  std::string full = fullPathForFilename(name);
  unsigned char* data = nullptr;
  unsigned long n = 0;
  if (isAbsolutePath(full)) {
    // A plain file, never the pack.
    if (!readPlain(full, mode, &data, &n)) return nullptr;
  } else if (!readPlain(m_assets + full, mode, &data, &n)) {
    if (!m_pack) return nullptr;
    data = m_pack(name, &n);  // the caller's name, byte for byte
    if (!data) return nullptr;
  }
  if (size) *size = n;
  return data;
}

bool FileUtils::getContents(const std::string& name, std::string* out) {
  unsigned long n = 0;
  unsigned char* data = getFileData(name.c_str(), "rb", &n);
  if (!data) return false;
  if (out) out->assign(reinterpret_cast<char*>(data), n);
  delete[] data;
  return true;
}

std::vector<std::string> FileUtils::searchedPlaces(const std::string& name) const {
  std::vector<std::string> out;
  if (name.empty()) return out;
  if (isAbsolutePath(name)) {
    out.push_back(name);
    return out;
  }
  // The same walk as fullPathForFilename and getFileData.
  bool rootListed = false;
  for (const std::string& sp : m_searchPaths) {
    if (sp.empty()) rootListed = true;
    std::string candidate = withSlash(sp) + name;
    out.push_back(isAbsolutePath(candidate) ? candidate : m_assets + candidate);
  }
  if (!rootListed) out.push_back(m_assets + name);
  if (m_pack) out.push_back(m_packText.empty() ? std::string("the resource pack") : m_packText);
  return out;
}

std::string FileUtils::describeSearch(const std::string& name) const {
  std::vector<std::string> places = searchedPlaces(name);
  std::string text = "searched: ";
  for (size_t i = 0; i < places.size(); ++i) {
    if (i > 0) text += i + 1 == places.size() ? " and " : ", ";
    text += places[i];
  }
  if (places.empty()) text += "nothing (no name)";
  return text;
}

void FileUtils::setPackReader(PackReader reader) {
  m_pack = std::move(reader);
}

}  // namespace platform
