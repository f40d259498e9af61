// The resource pack hook of the file utilities: opens the pack and answers reads from its file.
#include "app/FilePacketMgr.h"

#include <sys/stat.h>

#include <memory>

#include "app/FilePacket.h"
#include "platform/file_utils.h"

void initFilePacketMgr(const char* name) {
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  auto pack = std::make_shared<FilePacket>();
  // Installed before the read so the pack file itself can never come from an older pack.
  fu->setPackReader(nullptr);
  if (name) {
    std::string full = fu->fullPathForFilename(name);
    // Where the whole-file read would find it: an absolute path, or a packaged asset.
    std::string where = fu->isAbsolutePath(full) ? full : fu->getAssetsRoot() + full;
    bool found;
    struct stat st;
    if (!full.empty() && ::stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Only the table is loaded; entries are read when asked for, so booting costs the
      // table, not the pack (twice, as a whole read and its copy, would).
      pack->decryptFileHead(where);
      found = pack->isLoaded();
    } else {
      unsigned long size = 0;
      unsigned char* data = fu->getFileData(full.c_str(), "rb", &size);
      found = data != nullptr;
      pack->decryptFileHeadFromData(data, size);  // takes the buffer; null leaves it empty
    }
    // Named in not-found messages, so a missing or broken pack shows at once.
    if (!found)
      fu->setPackDescription("the pack " + where + " (no such file)");
    else if (!pack->loadReport().headerOk)
      fu->setPackDescription("the pack " + where + " (not a pack)");
    else
      fu->setPackDescription("the pack " + where);
  }
  // The reader holds the pack, so it lives and dies with the file utilities.
  fu->setPackReader([pack](const std::string& entry, unsigned long* size) { return pack->readEntry(entry, size); });
}
