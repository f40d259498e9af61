// File utilities: search paths, packaged assets, writable directory, whole-file reads
// (a packaged asset first, then the resource pack under the caller's name).
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace platform {

class FileUtils {
 public:
  static FileUtils* getInstance();
  static void destroyInstance();

  // The packaged-assets directory (the app's assets on a device).
  void setAssetsRoot(const std::string& dir);
  const std::string& getAssetsRoot() const;
  // Ends in '/'.
  void setWritablePath(const std::string& dir);
  std::string getWritablePath() const;

  void setSearchPaths(const std::vector<std::string>& paths);
  const std::vector<std::string>& getSearchPaths() const;
  void addSearchPath(const std::string& path, bool front = false);

  // A name found among the packaged assets gives its path relative to the assets root,
  // an absolute existing file gives itself, a name found nowhere comes back unchanged.
  std::string fullPathForFilename(const std::string& name) const;
  bool isAbsolutePath(const std::string& path) const;
  bool isFileExist(const std::string& path) const;

  // Whole file; the caller frees the result with delete[]. Null and *size 0 when absent.
  unsigned char* getFileData(const char* name, const char* mode, unsigned long* size);

  // The resource pack hook: looks a name up in the pack; null when absent.
  using PackReader = std::function<unsigned char*(const std::string& name, unsigned long* size)>;
  void setPackReader(PackReader reader);
  bool hasPackReader() const { return static_cast<bool>(m_pack); }

  // What the resource pack is, for messages ("the pack /a/data.scp (no such file)").
  void setPackDescription(const std::string& text) { m_packText = text; }
  const std::string& getPackDescription() const { return m_packText; }
  // The places getFileData looks for a name, in order, as readable texts (the last one is
  // the pack, when a pack reader is installed).
  std::vector<std::string> searchedPlaces(const std::string& name) const;
  // "searched: A, B and C" of searchedPlaces, for a not-found message.
  std::string describeSearch(const std::string& name) const;

  // The file as a string; false when it cannot be read (same lookup as getFileData).
  bool getContents(const std::string& name, std::string* out);

 private:
  FileUtils() = default;
  bool readPlain(const std::string& path, const char* mode, unsigned char** data, unsigned long* size) const;

  std::string m_assets;  // ends in '/' when set
  mutable std::string m_writable;
  std::vector<std::string> m_searchPaths{""};
  PackReader m_pack;
  std::string m_packText;
};

}  // namespace platform
