// GameFile: a whole file held in memory and read back line by line.
#pragma once

class GameFile {
 public:
  GameFile(const char* name, const char* mode);
  ~GameFile();
  GameFile(const GameFile&) = delete;
  GameFile& operator=(const GameFile&) = delete;

  // Drops any previous content and reads the whole file through the engine's file
  // utilities (plain file, packaged asset or resource pack). Always 1; see isValid().
  int openFile(const char* name, const char* mode);
  bool isValid() const { return m_data != nullptr; }

  // Copies the next line into buf, at most len bytes, terminator included ("\r\n" is
  // stored as "\n", a lone "\r" as "\r"). A line longer than len is cut and continued by
  // the next call. When fewer than len bytes are copied a zero byte follows them; the rest
  // of buf is left alone. False at the end of the data.
  bool getLine(char* buf, unsigned long len);
  // The same, returning the number of bytes copied, or -1 at the end of the data.
  long readLine(char* buf, unsigned long len);

  const unsigned char* data() const { return m_data; }
  unsigned long size() const { return m_size; }

 private:
  unsigned char* m_data = nullptr;
  unsigned long m_size = 0;
  unsigned long m_pos = 0;
};
