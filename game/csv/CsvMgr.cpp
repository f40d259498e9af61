// The table cache: one CsvFile per requested name, owned until release().
#include "csv/CsvMgr.h"

#include <cstring>

#include "app/modules.h"
#include "platform/engine_log.h"
#include "platform/file_utils.h"

// destroyInstance() has already called release() by the time this runs; the map is empty then and
// nothing is freed twice.
CsvMgr::~CsvMgr() { release(); }

void CsvMgr::init() { m_resourcePath.clear(); }

void CsvMgr::release() {
  for (auto& t : m_tables) delete t.second;
  m_tables.clear();
}

// The path is put before the name as it stands, with no separator added: "data" and "a.csv" give
// "dataa.csv". Tables already cached are not loaded again.
void CsvMgr::setResourcePath(const char* path) { m_resourcePath = path ? path : ""; }

CsvFile* CsvMgr::getCsvFile(const char* name) {
  if (!name) return nullptr;
  auto it = m_tables.find(name);
  if (it != m_tables.end()) return it->second;
  return loadCsvFile(name);
}

// Reads the file even when the name is cached, which makes it the way to reload a table.
CsvFile* CsvMgr::loadCsvFile(const char* name) {
  if (!name) return nullptr;
  std::string path = m_resourcePath + name;
  CsvFile* table = new CsvFile(path.c_str());
  if (!table->isValid()) {
    delete table;
    // Nil alone would hide a misspelt name.
    if (!std::strstr(path.c_str(), ".csv"))
      platform::engineLog("csv file %s not loaded: the name has no .csv", path.c_str());
    else
      platform::engineLog("csv file %s not found; %s", path.c_str(),
                          platform::FileUtils::getInstance()->describeSearch(path).c_str());
    return nullptr;
  }
  // The old table is replaced only after the new one has loaded, so a failed reload keeps it. On
  // success, pointers to the old table and its rows become invalid.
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
