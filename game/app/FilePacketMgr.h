// The file utilities' resource pack hook: one FilePacket, owned by the file utilities.
#pragma once

// Resolves name through the search paths and loads the table of that packaged asset; from
// then on packaged names that are absent are read from the pack, entry by entry from its
// file (a pack that is no plain file is read whole, "rb"). If it cannot be read the pack
// stays empty.
void initFilePacketMgr(const char* name);
