// CSV tables: the line splitter, the loader and the row/cell accessors.
#include "csv/CsvFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "csv/GameFile.h"
#include "platform/engine_log.h"

namespace {
// Longest line the loader takes in one piece, final zero byte included.
constexpr unsigned long kLineBuffer = 30720;
// Static storage, so the pointer at() returns for a blank cell outlives the row and the table.
const char kEmpty[] = "";
}  // namespace

// ---- csvData ----

void csvData::set(const char* text) { set(text, text ? std::strlen(text) : 0); }

// The old text is freed before the new one is copied, so text must not point into this cell's own
// copy. Text in the row's block is left alone because m_owned is false for it.
void csvData::set(const char* text, size_t len) {
  if (m_owned) delete[] m_text;
  m_text = nullptr;
  m_owned = false;
  if (!text || len == 0) return;
  m_text = new char[len + 1];
  std::memcpy(m_text, text, len);
  m_text[len] = '\0';
  m_owned = true;
}

// ---- csvLine ----

csvLine::csvLine(CsvFile* table, unsigned short count) : csvLine(table, count, 0) {}

// The block holds count slots, then count cells, then textBytes of text. With 8-byte pointers and
// 16-byte cells, three columns put the cells at offset 24 and the text at offset 72.
csvLine::csvLine(CsvFile* table, unsigned short count, size_t textBytes)
    : m_cells(reinterpret_cast<csvData**>(
          new unsigned char[count * (sizeof(csvData*) + sizeof(csvData)) + textBytes])),
      m_count(count),
      m_table(table) {
  static_assert(sizeof(csvData*) % alignof(csvData) == 0, "cells follow the slots unpadded");
  csvData* c = cells();
  // Every cell is constructed now, but its slot stays null until a value is stored; a null slot is
  // what marks a column as unset.
  for (unsigned short i = 0; i < count; ++i) {
    m_cells[i] = nullptr;
    new (c + i) csvData();
  }
}

csvLine::~csvLine() {
  // The cells were built by placement new inside a byte array, so their destructors must run by
  // hand before the block goes; otherwise texts stored by set() would leak.
  csvData* c = cells();
  for (unsigned short i = 0; i < m_count; ++i) c[i].~csvData();
  delete[] reinterpret_cast<unsigned char*>(m_cells);
}

void csvLine::set(const char* key, const char* value) {
  if (!key || !*key) return;
  // Set before the key lookup, so even an unknown key makes isEmpty() false.
  m_filled = true;
  int idx = m_table ? m_table->getKeyIndex(key) : -1;
  // m_count is fixed when the row is made, while a header passed to readLine() can add keys to the
  // table later; such a key has no slot in this row.
  if (idx < 0 || idx >= m_count) return;
  if (!m_cells[idx]) m_cells[idx] = cells() + idx;
  m_cells[idx]->set(value);
}

void csvLine::insert(const char* key, const char* value) {
  // Marks the row filled even for a null or empty key, where set() alone would return first.
  m_filled = true;
  set(key, value);
}

const char* csvLine::at(const char* key) {
  if (!key) return kEmpty;
  int idx = m_table ? m_table->getKeyIndex(key) : -1;
  if (idx < 0) {
    platform::engineLog("the key of %s not find", key);
    return kEmpty;
  }
  // A column beyond this row's slots, an unset slot and a cell without text all read as "",
  // without a log line.
  if (idx >= m_count || !m_cells[idx] || !m_cells[idx]->text()) return kEmpty;
  return m_cells[idx]->text();
}

// ---- CsvFile ----

CsvFile::CsvFile(const char* path) : m_iter(m_rows.end()) { initWithFile(path); }

CsvFile::~CsvFile() { release(); }

void CsvFile::release() {
  for (auto& r : m_rows) delete r.second;
  m_rows.clear();
  m_keys.clear();
  m_keyIndex.clear();
  // Clearing the map invalidates the cursor, so it is put back to end() and next() returns null.
  // Row pointers handed out earlier are dead from here on.
  m_iter = m_rows.end();
}

namespace {
// Offset of the first ',' or '"' in p[0, n), or n.
inline size_t findSpecial(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bit k of m is set when byte k is a comma or a quote, and the count of trailing zeros finds
    // the first: a comma at byte 5 gives m = 32 and a result of i + 5. Fewer than 16 remaining
    // bytes go to the plain loop.
    int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)));
    if (m) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  while (i < n && p[i] != ',' && p[i] != '"') ++i;
  return i;
}
}  // namespace

// Fields stay where they start in the line; unquoting only ever shortens a field, and its
// zero byte lands at or before the comma that ends it.
void CsvFile::splitInPlace(char* line, size_t len, std::vector<Field>& out) {
  out.clear();
  size_t r = 0;
  for (;;) {
    // r reads and w writes, with w never ahead of r. For a,"b ""x""",c the second field starts at
    // 2; dropping the outer quotes and halving the doubled ones leaves b "x", stored as {2, 5}.
    // The third field is {12, 1}.
    const size_t start = r;
    size_t w = r;
    bool quoted = false;
    for (;;) {
      if (!quoted) {
        size_t n = findSpecial(line + r, len - r);
        if (w != r) std::memmove(line + w, line + r, n);
        w += n;
        r += n;
        if (r == len || line[r] == ',') break;
        quoted = true;  // an opening quote, also in the middle of a field
        ++r;
      } else if (r == len) {
        // An unclosed quote runs to the end of the line, and what was read so far is the field.
        break;
      } else if (line[r] == '"') {
        if (r + 1 < len && line[r + 1] == '"') {
          line[w++] = '"';
          r += 2;
        } else {
          quoted = false;
          ++r;
        }
      } else {
        line[w++] = line[r++];
      }
    }
    line[w] = '\0';
    // Only the last field can be dropped: "a,," gives "a" and one empty field, while "a,,b" keeps
    // its empty middle field.
    if (r == len) {
      // A trailing empty field is dropped.
      if (w > start) out.push_back({start, w - start});
      return;
    }
    out.push_back({start, w - start});
    ++r;  // past the comma
  }
}

void CsvFile::addKey(const std::string& name) {
  // A repeated name keeps its first index, so indexes count distinct names rather than file
  // columns: in "id,name,id,hp", hp has index 2.
  if (m_keyIndex.find(name) == m_keyIndex.end()) {
    unsigned idx = static_cast<unsigned>(m_keyIndex.size());
    m_keyIndex.emplace(name, idx);
  }
}

void CsvFile::readLine(const char* line, std::list<std::string>& fields, bool header) {
  if (!line) return;
  // splitInPlace() writes into its input, so it works on a copy. The spans are offsets into that
  // copy, which must outlive the loop below.
  std::string copy(line);
  std::vector<Field> spans;
  splitInPlace(&copy[0], copy.size(), spans);
  for (const Field& f : spans) {
    fields.emplace_back(copy.data() + f.start, f.len);
    if (header) addKey(fields.back());
  }
}

void CsvFile::addRow(unsigned id, csvLine* row) {
  // Tables are usually sorted by id: try the end first.
  if (m_rows.empty() || m_rows.rbegin()->first < id) {
    // An id above the current last one goes in at the end without a tree search. An equal id fails
    // the test and takes the path below, where the duplicate is dropped.
    m_rows.emplace_hint(m_rows.end(), id, row);
    return;
  }
  if (!m_rows.emplace(id, row).second) delete row;  // the first row with an id wins
}

bool CsvFile::initWithFile(const char* path) {
  // The old contents go before the path is checked, so a failed reload leaves an empty, invalid
  // table with no name.
  release();
  m_name = path ? path : "";
  m_valid = false;
  if (!path || !std::strstr(path, ".csv")) {
    m_name.clear();
    return false;
  }
  GameFile file(path, "rb");
  if (!file.isValid()) {
    m_name.clear();
    return false;
  }

  std::unique_ptr<char[]> buf(new char[kLineBuffer]);
  buf[kLineBuffer - 1] = '\0';  // getLine never reaches the last byte
  std::vector<Field> fields;
  std::vector<int> slots;  // slot of each key-list entry; -1 for an empty name
  unsigned short count = 0;
  long n;
  while ((n = file.readLine(buf.get(), kLineBuffer - 1)) >= 0) {
    char* line = buf.get();
    // Cuts the line at its first zero byte, since the texts are read as C strings later.
    size_t len = strnlen(line, static_cast<size_t>(n));
    if (len > 0 && line[0] == '#') continue;
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    line[len] = '\0';

    // An empty key list means the header is still to come: the first line that is not a comment
    // and yields a field becomes the header.
    if (m_keys.empty()) {
      splitInPlace(line, len, fields);
      for (const Field& f : fields) {
        m_keys.emplace_back(line + f.start, f.len);
        addKey(m_keys.back());
      }
      if (m_keys.empty()) continue;
      // Rows count their cells in an unsigned short, so columns past 65535 get no cell.
      count = static_cast<unsigned short>(m_keys.size() > 0xFFFF ? 0xFFFF : m_keys.size());
      slots.clear();
      // Maps file columns to cell slots. The header "id,name,,name" gives 0, 1, -1, 1: the unnamed
      // column is skipped and both name columns share slot 1.
      for (const std::string& k : m_keys) slots.push_back(k.empty() ? -1 : static_cast<int>(m_keyIndex[k]));
      continue;
    }

    splitInPlace(line, len, fields);
    // A line whose first field is empty or starts with a space has no usable id and is skipped.
    if (fields.empty() || fields[0].len == 0 || line[fields[0].start] == ' ') continue;
    // The split line, zero bytes and all, becomes the row's text; cells point into it.
    const size_t nf = fields.size();
    // Covers everything up to the last field's zero byte. For 7,"ab" the last field is {2, 2}, so
    // used is 5.
    const size_t used = fields.back().start + fields.back().len + 1;
    csvLine* row = new csvLine(this, count, used);
    row->m_filled = true;
    char* text = row->textArea();
    // buf is overwritten by the next line, so the row needs its own copy; the field offsets hold
    // in both.
    std::memcpy(text, line, used);
    // Columns are taken in file order, so of two with the same name the later one wins, even when
    // its value is empty. Short lines leave the remaining columns blank.
    for (size_t i = 0; i < slots.size(); ++i) {
      int slot = slots[i];
      if (slot < 0) continue;
      if (i < nf)
        row->setLoaded(static_cast<unsigned short>(slot), text + fields[i].start, fields[i].len);
      else
        row->setLoaded(static_cast<unsigned short>(slot), nullptr, 0);
    }
    // A first field that does not start with a number gives id 0, and "-1" wraps to 4294967295,
    // which sorts last.
    unsigned id = static_cast<unsigned>(std::strtol(line + fields[0].start, nullptr, 10));
    addRow(id, row);
  }
  // A file that opened counts as valid even if it held no header or rows.
  m_valid = true;
  return true;
}

// The table keeps ownership; the pointer lasts until the row is deleted or the table is released
// or reloaded.
csvLine* CsvFile::getCsvLine(unsigned id) {
  auto it = m_rows.find(id);
  if (it == m_rows.end()) {
    platform::engineLog("no find id:%d in %s", static_cast<int>(id), m_name.c_str());
    return nullptr;
  }
  return it->second;
}

const char* CsvFile::getValue(unsigned id, const char* key) {
  if (!key) return nullptr;
  csvLine* row = getCsvLine(id);
  // Null means a null key or a missing row; an unknown column or a blank cell gives "" instead.
  return row ? row->at(key) : nullptr;
}

int CsvFile::getIntValue(unsigned id, const char* key) {
  const char* v = getValue(id, key);
  // Parsing stops at the first character that is not part of the number, so "12abc" gives 12 and
  // "3.7" gives 3. A blank cell gives 0, the same as a missing row.
  return v ? static_cast<int>(std::strtol(v, nullptr, 10)) : 0;
}

float CsvFile::getNumValue(unsigned id, const char* key) {
  const char* v = getValue(id, key);
  return v ? static_cast<float>(std::strtod(v, nullptr)) : 0.0f;
}

std::list<std::string> CsvFile::getListValue(unsigned id, const char* key) {
  std::list<std::string> out;
  const char* v = getValue(id, key);
  if (!v) return out;
  // Every comma ends a piece; text after the last comma is not a piece.
  const char* start = v;
  // "1,2,3" gives "1" and "2"; "1,2,3," gives all three.
  for (const char* p = v; *p; ++p) {
    if (*p == ',') {
      out.emplace_back(start, static_cast<size_t>(p - start));
      start = p + 1;
    }
  }
  return out;
}

std::list<unsigned> CsvFile::getAllId() {
  std::list<unsigned> ids;
  for (const auto& r : m_rows) ids.push_back(r.first);
  return ids;
}

// The table has a single cursor, so a second loop over the same table moves the first one too.
csvLine* CsvFile::first() {
  m_iter = m_rows.begin();
  return next();
}

csvLine* CsvFile::next() {
  if (m_iter == m_rows.end()) return nullptr;
  // The cursor already points past the returned row, so the caller may delete that row and go on
  // with next().
  csvLine* row = m_iter->second;
  ++m_iter;
  return row;
}

int CsvFile::getKeyIndex(const char* key) {
  if (!key) return -1;
  auto it = m_keyIndex.find(key);
  return it == m_keyIndex.end() ? -1 : static_cast<int>(it->second);
}

void CsvFile::writeId(csvLine* row, unsigned id) {
  if (m_keys.empty()) return;
  char text[16];
  // Written as signed to mirror loading: id 4294967295 is stored as "-1", which reads back as the
  // same id.
  std::snprintf(text, sizeof text, "%d", static_cast<int>(id));
  row->set(m_keys.front().c_str(), text);
}

bool CsvFile::resetId(unsigned oldId, unsigned newId) {
  if (oldId == 0 || newId == 0) return false;
  auto it = m_rows.find(oldId);
  if (it == m_rows.end() || m_rows.count(newId)) return false;
  csvLine* row = it->second;
  if (m_iter == it) ++m_iter;  // keep iteration off the erased node
  // A map key cannot change in place, so the entry is erased and added again; the row object
  // survives and pointers to it stay good. If newId lies ahead of the cursor, the iteration meets
  // the row there.
  m_rows.erase(it);
  m_rows.emplace(newId, row);
  writeId(row, newId);
  return true;
}

bool CsvFile::insertNewLine(unsigned id) {
  // The lookup logs a missing id, so a successful insert leaves that log line too.
  if (getCsvLine(id)) return false;
  csvLine* row = new csvLine(this, static_cast<unsigned short>(m_keys.size() > 0xFFFF ? 0xFFFF : m_keys.size()));
  // An empty value gives each named column a cell without text, so cell() is non-null while at()
  // still reads "".
  for (const std::string& k : m_keys) row->set(k.c_str(), kEmpty);
  writeId(row, id);
  m_rows.emplace(id, row);
  return true;
}

bool CsvFile::copyCsvLine(unsigned srcId, unsigned dstId) {
  csvLine* src = getCsvLine(srcId);
  csvLine* dst = getCsvLine(dstId);
  if (!src || dst) return false;
  csvLine* row = new csvLine(this, static_cast<unsigned short>(m_keys.size() > 0xFFFF ? 0xFFFF : m_keys.size()));
  for (const std::string& k : m_keys) row->set(k.c_str(), src->at(k.c_str()));
  // Must follow the copy loop, which also brings over the source row's id text.
  writeId(row, dstId);
  m_rows.emplace(dstId, row);
  return true;
}

bool CsvFile::deleteLine(unsigned id) {
  if (id == 0) return false;
  auto it = m_rows.find(id);
  if (it == m_rows.end()) return false;
  // Erasing invalidates only iterators to this row, so moving the cursor on first lets a running
  // iteration continue.
  if (m_iter == it) ++m_iter;
  delete it->second;
  m_rows.erase(it);
  return true;
}
