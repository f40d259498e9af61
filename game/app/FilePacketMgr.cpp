// The resource pack hook of the file utilities: opens the pack and answers reads from it.
#include "app/FilePacketMgr.h"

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
    unsigned long size = 0;
    unsigned char* data = fu->getFileData(full.c_str(), "rb", &size);
    const bool found = data != nullptr;
    pack->decryptFileHeadFromData(data, size);  // takes the buffer; null leaves it empty
    // Named in not-found messages, so a missing or broken pack shows at once.
    std::string where = fu->isAbsolutePath(full) ? full : fu->getAssetsRoot() + full;
    if (!found)
      fu->setPackDescription("the pack " + where + " (no such file)");
    else if (!pack->isLoaded())
      fu->setPackDescription("the pack " + where + " (not a pack)");
    else
      fu->setPackDescription("the pack " + where);
  }
  // The reader holds the pack, so it lives and dies with the file utilities.
  fu->setPackReader([pack](const std::string& entry, unsigned long* size) {
    return pack->decryptFileFromData(entry, size);
  });
}
