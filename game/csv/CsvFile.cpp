// CSV tables: the line splitter, the loader and the row/cell accessors.
#include "csv/CsvFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "csv/GameFile.h"
#include "platform/engine_log.h"

namespace {
// Longest line the loader takes in one piece, final zero byte included.
constexpr unsigned long kLineBuffer = 30720;
const char kEmpty[] = "";
}  // namespace

// ---- csvData ----

void csvData::set(const char* text) { set(text, text ? std::strlen(text) : 0); }

void csvData::set(const char* text, size_t len) {
  delete[] m_text;
  m_text = nullptr;
  if (!text || len == 0) return;
  m_text = new char[len + 1];
  std::memcpy(m_text, text, len);
  m_text[len] = '\0';
}

// ---- csvLine ----

csvLine::csvLine(CsvFile* table, unsigned short count)
    : m_cells(new csvData*[count]()), m_count(count), m_table(table) {}

csvLine::~csvLine() {
  for (unsigned short i = 0; i < m_count; ++i) delete m_cells[i];
  delete[] m_cells;
}

void csvLine::setSlot(unsigned short slot, const char* text, size_t len) {
  if (slot >= m_count) return;
  if (!m_cells[slot]) {
    // An empty value in a fresh slot reads the same as no cell at all.
    if (len == 0) return;
    m_cells[slot] = new csvData();
  }
  m_cells[slot]->set(text, len);
}

void csvLine::set(const char* key, const char* value) {
  if (!key || !*key) return;
  m_filled = true;
  int idx = m_table ? m_table->getKeyIndex(key) : -1;
  if (idx < 0 || idx >= m_count) return;
  if (!m_cells[idx]) m_cells[idx] = new csvData();
  m_cells[idx]->set(value);
}

void csvLine::insert(const char* key, const char* value) {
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
  m_iter = m_rows.end();
}

void CsvFile::splitInPlace(char* line, size_t len, std::vector<Field>& out) {
  out.clear();
  bool quoted = false;
  size_t w = 0, start = 0, r = 0;
  while (r < len) {
    char c = line[r];
    if (!quoted) {
      // Plain text up to the next comma or quote, in one go.
      size_t s = r;
      while (r < len && line[r] != ',' && line[r] != '"') ++r;
      if (w != s) std::memmove(line + w, line + s, r - s);
      w += r - s;
      if (r == len) break;
      if (line[r] == ',') {
        line[w] = '\0';
        out.push_back({start, w - start});
        start = ++w;
      } else {
        quoted = true;
      }
      ++r;
    } else if (c == '"') {
      if (r + 1 < len && line[r + 1] == '"') {
        line[w++] = '"';
        r += 2;
      } else {
        quoted = false;
        ++r;
      }
    } else {
      line[w++] = c;
      ++r;
    }
  }
  // A trailing empty field is dropped.
  if (w > start) {
    line[w] = '\0';
    out.push_back({start, w - start});
  }
}

void CsvFile::addKey(const std::string& name) {
  if (m_keyIndex.find(name) == m_keyIndex.end()) {
    unsigned idx = static_cast<unsigned>(m_keyIndex.size());
    m_keyIndex.emplace(name, idx);
  }
}

void CsvFile::readLine(const char* line, std::list<std::string>& fields, bool header) {
  if (!line) return;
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
    m_rows.emplace_hint(m_rows.end(), id, row);
    return;
  }
  if (!m_rows.emplace(id, row).second) delete row;  // the first row with an id wins
}

bool CsvFile::initWithFile(const char* path) {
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
    size_t len = strnlen(line, static_cast<size_t>(n));
    if (len > 0 && line[0] == '#') continue;
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    line[len] = '\0';

    if (m_keys.empty()) {
      splitInPlace(line, len, fields);
      for (const Field& f : fields) {
        m_keys.emplace_back(line + f.start, f.len);
        addKey(m_keys.back());
      }
      if (m_keys.empty()) continue;
      count = static_cast<unsigned short>(m_keys.size() > 0xFFFF ? 0xFFFF : m_keys.size());
      slots.clear();
      for (const std::string& k : m_keys) slots.push_back(k.empty() ? -1 : static_cast<int>(m_keyIndex[k]));
      continue;
    }

    splitInPlace(line, len, fields);
    if (fields.empty() || fields[0].len == 0 || line[fields[0].start] == ' ') continue;
    csvLine* row = new csvLine(this, count);
    row->m_filled = true;
    const size_t nf = fields.size();
    for (size_t i = 0; i < slots.size(); ++i) {
      int slot = slots[i];
      if (slot < 0) continue;
      if (i < nf)
        row->setSlot(static_cast<unsigned short>(slot), line + fields[i].start, fields[i].len);
      else
        row->setSlot(static_cast<unsigned short>(slot), kEmpty, 0);
    }
    unsigned id = static_cast<unsigned>(std::strtol(line + fields[0].start, nullptr, 10));
    addRow(id, row);
  }
  m_valid = true;
  return true;
}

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
  return row ? row->at(key) : nullptr;
}

int CsvFile::getIntValue(unsigned id, const char* key) {
  const char* v = getValue(id, key);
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

csvLine* CsvFile::first() {
  m_iter = m_rows.begin();
  return next();
}

csvLine* CsvFile::next() {
  if (m_iter == m_rows.end()) return nullptr;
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
  std::snprintf(text, sizeof text, "%d", static_cast<int>(id));
  row->set(m_keys.front().c_str(), text);
}

bool CsvFile::resetId(unsigned oldId, unsigned newId) {
  if (oldId == 0 || newId == 0) return false;
  auto it = m_rows.find(oldId);
  if (it == m_rows.end() || m_rows.count(newId)) return false;
  csvLine* row = it->second;
  if (m_iter == it) ++m_iter;  // keep iteration off the erased node
  m_rows.erase(it);
  m_rows.emplace(newId, row);
  writeId(row, newId);
  return true;
}

bool CsvFile::insertNewLine(unsigned id) {
  if (getCsvLine(id)) return false;
  csvLine* row = new csvLine(this, static_cast<unsigned short>(m_keys.size() > 0xFFFF ? 0xFFFF : m_keys.size()));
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
  writeId(row, dstId);
  m_rows.emplace(dstId, row);
  return true;
}

bool CsvFile::deleteLine(unsigned id) {
  if (id == 0) return false;
  auto it = m_rows.find(id);
  if (it == m_rows.end()) return false;
  if (m_iter == it) ++m_iter;
  delete it->second;
  m_rows.erase(it);
  return true;
}
