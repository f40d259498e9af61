// Data tables: a CSV file loaded whole; rows found by numeric id, cells by column name.
// All values are kept as text.
#pragma once
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

class CsvFile;

// One cell; a null text is an empty cell.
class csvData {
 public:
  csvData() = default;
  ~csvData() {
    if (m_owned) delete[] m_text;
  }
  csvData(const csvData&) = delete;
  csvData& operator=(const csvData&) = delete;

  // Stores a copy of text; an empty text stores nothing.
  void set(const char* text);
  void set(const char* text, size_t len);
  const char* text() const { return m_text; }

 private:
  friend class csvLine;
  char* m_text = nullptr;
  // False while the text lives in its row's block (as loaded); a set() makes its own copy.
  bool m_owned = false;
};

// One row: one cell slot per column of its table. The slots, the cells and (for a loaded
// row) the texts share one block, so a row costs one allocation.
class csvLine {
 public:
  csvLine(CsvFile* table, unsigned short count);
  ~csvLine();
  csvLine(const csvLine&) = delete;
  csvLine& operator=(const csvLine&) = delete;

  // An empty key name does nothing; a key not in the table stores nothing.
  void set(const char* key, const char* value);
  void insert(const char* key, const char* value);
  // Never null: unknown keys (logged), empty and unset cells give "".
  const char* at(const char* key);
  bool isEmpty() const { return !m_filled; }

  unsigned short cellCount() const { return m_count; }
  // The cell of a slot (null while unset).
  csvData* cell(unsigned short slot) const { return slot < m_count ? m_cells[slot] : nullptr; }

 private:
  friend class CsvFile;
  csvLine(CsvFile* table, unsigned short count, size_t textBytes);
  csvData* cells() const { return reinterpret_cast<csvData*>(m_cells + m_count); }
  char* textArea() const { return reinterpret_cast<char*>(cells() + m_count); }
  // Points a slot at text already in the row's block (len 0: an empty value). Only the
  // loader calls it, on a fresh row, so no slot holds a text of its own yet.
  void setLoaded(unsigned short slot, char* text, size_t len) {
    if (slot >= m_count) return;
    csvData* cell = m_cells[slot];
    if (!cell) {
      if (len == 0) return;  // an empty value in a fresh slot reads as no cell at all
      cell = m_cells[slot] = cells() + slot;
    }
    cell->m_text = len ? text : nullptr;
  }

  csvData** m_cells;
  unsigned short m_count;
  CsvFile* m_table;
  bool m_filled = false;
};

class CsvFile {
 public:
  explicit CsvFile(const char* path);
  ~CsvFile();
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  bool initWithFile(const char* path);
  void release();
  bool isValid() const { return m_valid; }
  const std::string& name() const { return m_name; }

  csvLine* getCsvLine(unsigned id);  // logs a missing id
  const char* getValue(unsigned id, const char* key);
  int getIntValue(unsigned id, const char* key);
  float getNumValue(unsigned id, const char* key);
  std::list<std::string> getListValue(unsigned id, const char* key);
  std::list<std::string>& getKeyList() { return m_keys; }
  std::list<unsigned> getAllId();
  unsigned size() const { return static_cast<unsigned>(m_rows.size()); }

  // Iteration in ascending id order.
  csvLine* first();
  csvLine* next();
  csvLine* nextLua() { return next(); }

  int getKeyIndex(const char* key);

  // Native editing.
  bool resetId(unsigned oldId, unsigned newId);
  bool insertNewLine(unsigned id);
  bool copyCsvLine(unsigned srcId, unsigned dstId);
  bool deleteLine(unsigned id);

  // Splits one line into fields; a header line also fills the key index.
  void readLine(const char* line, std::list<std::string>& fields, bool header);

 private:
  struct Field {
    size_t start, len;
  };
  // Unquotes line[0, len) in place into zero-terminated fields; line[len] must be writable.
  static void splitInPlace(char* line, size_t len, std::vector<Field>& out);
  void addKey(const std::string& name);
  void addRow(unsigned id, csvLine* row);
  void writeId(csvLine* row, unsigned id);

  std::string m_name;
  std::list<std::string> m_keys;
  std::map<std::string, unsigned> m_keyIndex;
  std::map<unsigned, csvLine*> m_rows;
  bool m_valid = false;
  std::map<unsigned, csvLine*>::iterator m_iter;
};
