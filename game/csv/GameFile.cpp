// Line reader over a file read whole through the engine's file utilities.
#include "csv/GameFile.h"

#include <cstring>
#include <string>

#include "platform/file_utils.h"

// Loads a file into one heap buffer that the object owns, then hands it out line by line.
// Constructor and openFile share one path: the old buffer is freed, size and offset return to
// zero, and the new bytes are fetched. readLine cuts the next line at m_pos and moves m_pos past
// what it used; getLine reduces its count to a bool.
GameFile::GameFile(const char* name, const char* mode) { openFile(name, mode); }

GameFile::~GameFile() { delete[] m_data; }

int GameFile::openFile(const char* name, const char* mode) {
  delete[] m_data;
  m_data = nullptr;
  m_size = 0;
  m_pos = 0;
  if (name && mode) {
    platform::FileUtils* fu = platform::FileUtils::getInstance();
    std::string full = fu->fullPathForFilename(name);
    unsigned long n = 0;
    m_data = fu->getFileData(full.c_str(), mode, &n);
    if (m_data) m_size = n;
  }
  return 1;
}

long GameFile::readLine(char* buf, unsigned long len) {
  if (!m_data || m_pos >= m_size || len == 0) return -1;
  const unsigned char* p = m_data + m_pos;
  unsigned long avail = m_size - m_pos;
  unsigned long window = avail < len ? avail : len;
  // The first terminator inside the window decides where the line ends.
  const void* nl = std::memchr(p, '\n', window);
  unsigned long end = nl ? static_cast<unsigned long>(static_cast<const unsigned char*>(nl) - p) : window;
  // The search stops at the newline, so a "\r" belonging to a later line is left for a later call.
  const void* cr = std::memchr(p, '\r', end);
  unsigned long copied;
  unsigned long consumed;
  if (cr) {
    unsigned long at = static_cast<unsigned long>(static_cast<const unsigned char*>(cr) - p);
    std::memcpy(buf, p, at);
    // Tested against avail, not the window, so a pair split by the end of buf is still folded:
    // with len 3, "ab\r\n" copies 3 bytes and consumes 4.
    if (at + 1 < avail && p[at + 1] == '\n') {
      buf[at] = '\n';
      consumed = at + 2;
    } else {
      buf[at] = '\r';
      consumed = at + 1;
    }
    copied = at + 1;
  } else if (nl) {
    copied = consumed = end + 1;
    std::memcpy(buf, p, copied);
  } else {
    copied = consumed = window;  // cut at len, or the data ends without a terminator
    std::memcpy(buf, p, copied);
  }
  if (copied < len) buf[copied] = '\0';
  m_pos += consumed;
  return static_cast<long>(copied);
}

bool GameFile::getLine(char* buf, unsigned long len) { return readLine(buf, len) >= 0; }
