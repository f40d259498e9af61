// CsvMgr: the process-wide cache of loaded tables, keyed by the file name as requested.
#pragma once
#include <map>
#include <string>

#include "app/Singleton.h"
#include "csv/CsvFile.h"


class CsvMgr : public Singleton<CsvMgr> {
 public:
  CsvMgr() = default;
  ~CsvMgr() override;
  CsvMgr(const CsvMgr&) = delete;
  CsvMgr& operator=(const CsvMgr&) = delete;

  void init() override;
  void release() override;  // frees every table; safe to call again

  void setResourcePath(const char* path);
  const std::string& resourcePath() const { return m_resourcePath; }
  // The cached table, or a fresh load; null when it cannot be loaded (nothing cached).
  CsvFile* getCsvFile(const char* name);
  CsvFile* loadCsvFile(const char* name);
  size_t cachedCount() const { return m_tables.size(); }

 private:
  std::string m_resourcePath;
  std::map<std::string, CsvFile*> m_tables;
};

CsvFile* getCsvFile(const char* name);

