// Script module libcsv: the table cache, tables and rows, read-only.
#include <cmath>
#include <cstdlib>

#include "app/LuaBinding.h"
#include "app/modules.h"
#include "csv/CsvFile.h"
#include "csv/CsvMgr.h"

namespace {

// Gives scripts read access to tables: getCsvFile yields a table object, whose methods yield rows,
// whose at yields a cell's text. Each function checks its arguments, then calls the native object,
// with object lookups run inside binding::guard. The two type names below serve the checks, the
// pushes and the registration, so all three must keep using the same strings.
const char kCsvFile[] = "CsvFile";
const char kCsvLine[] = "csvLine";

// A row id from a script number: truncated toward zero, clamped to unsigned 32 bits.
unsigned idFromNumber(double v) {
  // Both ends are caught before the cast because converting a double outside the unsigned range is
  // undefined in C++. 3.9 gives 3.
  if (!(v > 0)) return 0;  // negatives and NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<unsigned>(v);
}

int l_getCsvFile(lua_State* L) {
  tolua_Error err;
  if (!tolua_isstring(L, 1, 0, &err) || !tolua_isnoobj(L, 2, &err))
    return binding::argError(L, "getCsvFile", &err);
  const char* name = tolua_tostring(L, 1, nullptr);
  return binding::guard(L, "getCsvFile",
                        [&] { return binding::pushObject(L, name ? getCsvFile(name) : nullptr, kCsvFile); });
}

int l_getCsvLine(lua_State* L) {
  tolua_Error err;
  // Nil needs its own test because tolua_isstring accepts it.
  if (!tolua_isusertype(L, 1, kCsvFile, 0, &err) ||
      (!tolua_isnumber(L, 2, 0, &err) && (lua_isnil(L, 2) || !tolua_isstring(L, 2, 0, &err))) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "getCsvLine", &err);
  CsvFile* self = static_cast<CsvFile*>(tolua_tousertype(L, 1, nullptr));
  if (!self) return binding::selfError(L, "getCsvLine");
  unsigned id;
  if (lua_isnumber(L, 2)) {
    id = idFromNumber(lua_tonumber(L, 2));  // numbers and numeric strings
  } else {
    // Text that Lua cannot read as a number gives its leading digits: "12abc" becomes 12 and "abc"
    // becomes 0.
    id = static_cast<unsigned>(static_cast<int>(std::strtol(lua_tostring(L, 2), nullptr, 10)));
  }
  return binding::guard(L, "getCsvLine",
                        [&] { return binding::pushObject(L, self->getCsvLine(id), kCsvLine); });
}

int l_first(lua_State* L) {
  CsvFile* self = binding::selfOnly<CsvFile>(L, kCsvFile, "first", "first");
  return binding::guard(L, "first", [&] { return binding::pushObject(L, self->first(), kCsvLine); });
}

int l_nextLua(lua_State* L) {
  CsvFile* self = binding::selfOnly<CsvFile>(L, kCsvFile, "next", "nextLua");
  return binding::guard(L, "nextLua", [&] { return binding::pushObject(L, self->nextLua(), kCsvLine); });
}

int l_size(lua_State* L) {
  CsvFile* self = binding::selfOnly<CsvFile>(L, kCsvFile, "size", "size");
  return binding::pushInt(L, self->size());
}

int l_at(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kCsvLine, 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err))
    return binding::argError(L, "at", &err);
  csvLine* self = static_cast<csvLine*>(tolua_tousertype(L, 1, nullptr));
  const char* key = tolua_tostring(L, 2, nullptr);
  if (!self) return binding::selfError(L, "at");
  // A nil key passes the string check and arrives as null; it reads as an empty string without
  // asking the row.
  return binding::guard(L, "at", [&] { return binding::pushString(L, key ? self->at(key) : ""); });
}

}  // namespace

int tolua_libcsv_open(lua_State* L) {
  binding::openGlobalModule(L, {kCsvLine, kCsvFile});
  tolua_constant(L, "CC_INTERFACE_TYPE", 9);
  tolua_cclass(L, kCsvLine, kCsvLine, "", nullptr);
  tolua_beginmodule(L, kCsvLine);
  tolua_function(L, "at", l_at);
  tolua_endmodule(L);
  tolua_cclass(L, kCsvFile, kCsvFile, "", nullptr);
  tolua_beginmodule(L, kCsvFile);
  tolua_function(L, "getCsvLine", l_getCsvLine);
  tolua_function(L, "first", l_first);
  tolua_function(L, "nextLua", l_nextLua);
  tolua_function(L, "size", l_size);
  tolua_endmodule(L);
  // Registered after the class modules are closed, so scripts call it as a plain function, not as
  // a method.
  tolua_function(L, "getCsvFile", l_getCsvFile);
  return binding::closeGlobalModule(L, {kCsvLine, kCsvFile});
}

// Lua's require looks for a C symbol made of luaopen_ and the module name, hence the C linkage.
extern "C" int luaopen_libcsv(lua_State* L) {
  return tolua_libcsv_open(L);
}
