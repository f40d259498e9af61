// Fuzz target: a table loaded from arbitrary bytes, then walked and edited every way.
#include <cstdint>
#include <cstring>
#include <string>

#include "csv/CsvFile.h"
#include "csv/GameFile.h"
#include "platform/file_utils.h"
#include "platform/syslog.h"

namespace {
const uint8_t* g_data = nullptr;
size_t g_size = 0;
const char kName[] = "fuzz-input/table.csv";

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  platform::setSysLogSink([](const platform::LogLine&) {});  // missing keys and ids are logged
  // The input is served as the pack would serve it: a fresh buffer with a zero byte after it.
  platform::FileUtils::getInstance()->setPackReader([](const std::string& name, unsigned long* size) -> unsigned char* {
    if (name != kName) return nullptr;
    unsigned char* buf = new unsigned char[g_size + 1];
    if (g_size) std::memcpy(buf, g_data, g_size);
    buf[g_size] = 0;
    *size = g_size;
    return buf;
  });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  g_data = data;
  g_size = size;

  // The line reader with a small buffer, so cuts and terminators at the edge come up.
  {
    GameFile f(kName, "rb");
    char buf[8];
    while (f.getLine(buf, 7)) {
    }
  }

  CsvFile t(kName);
  if (!t.isValid()) return 0;
  volatile size_t sink = 0;
  for (csvLine* r = t.first(); r; r = t.next())
    for (const std::string& k : t.getKeyList()) sink += std::strlen(r->at(k.c_str()));
  for (unsigned id : t.getAllId()) {
    sink += t.getListValue(id, t.getKeyList().empty() ? "" : t.getKeyList().back().c_str()).size();
    sink += static_cast<size_t>(t.getIntValue(id, "id"));
  }
  std::list<std::string> fields;
  const std::string text(reinterpret_cast<const char*>(data), size);
  t.readLine(text.c_str(), fields, true);  // up to the first zero byte, if any
  if (size > 4) {
    unsigned a, b;
    std::memcpy(&a, data, 2);
    std::memcpy(&b, data + 2, 2);
    a &= 0xffff;
    b &= 0xffff;
    t.first();
    t.insertNewLine(a);
    t.copyCsvLine(a, b);
    t.resetId(b, a + 1);
    t.deleteLine(a);
    for (csvLine* r = t.next(); r; r = t.next()) sink += r->isEmpty();
  }
  (void)sink;
  return 0;
}
