// The table cache: one CsvFile per requested name, owned until release().
#include "csv/CsvMgr.h"

#include "app/modules.h"

CsvMgr::~CsvMgr() { release(); }

void CsvMgr::init() { m_resourcePath.clear(); }

void CsvMgr::release() {
  for (auto& t : m_tables) delete t.second;
  m_tables.clear();
}

void CsvMgr::setResourcePath(const char* path) { m_resourcePath = path ? path : ""; }

CsvFile* CsvMgr::getCsvFile(const char* name) {
  if (!name) return nullptr;
  auto it = m_tables.find(name);
  if (it != m_tables.end()) return it->second;
  return loadCsvFile(name);
}

CsvFile* CsvMgr::loadCsvFile(const char* name) {
  if (!name) return nullptr;
  std::string path = m_resourcePath + name;
  CsvFile* table = new CsvFile(path.c_str());
  if (!table->isValid()) {
    delete table;
    return nullptr;
  }
  auto it = m_tables.find(name);
  if (it != m_tables.end()) {
    delete it->second;
    it->second = table;
  } else {
    m_tables.emplace(name, table);
  }
  return table;
}

CsvFile* getCsvFile(const char* name) { return Singleton<CsvMgr>::instance()->getCsvFile(name); }

void teardownCsvMgr() {
  Singleton<CsvMgr>::instance()->release();
  Singleton<CsvMgr>::destroyInstance();
}
