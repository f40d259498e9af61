// The file utilities' resource pack hook: one FilePacket, owned by the file utilities.
#pragma once

// Resolves name through the search paths, reads it whole as a plain packaged asset ("rb")
// and loads its table; from then on packaged names that are absent are read from the pack.
// If the read fails the pack stays empty.
void initFilePacketMgr(const char* name);
