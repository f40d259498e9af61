-- libcsv from scripts, with the tables in the resource pack: the cache, row ids of every
-- kind, iteration, cells, and the exact error texts.
local function check(cond, what)
  if not cond then error("check failed: " .. what, 2) end
end

-- The message a failed call raised, or nil when it succeeded.
local function failure(f, ...)
  local ok, err = pcall(f, ...)
  if ok then return nil end
  return tostring(err)
end

local function argError(f, name, ...)
  local err = failure(f, ...)
  local head = "error in function '" .. name .. "'."
  check(err and err:sub(1, #head) == head, name .. " argument error, got: " .. tostring(err))
  return err
end

check(CC_INTERFACE_TYPE == 9, "CC_INTERFACE_TYPE")

-- The cache: the same object for the same name; nothing for names that cannot load.
local items = getCsvFile("data/items.csv")
check(items ~= nil, "table from the pack")
check(rawequal(getCsvFile("data/items.csv"), items), "cached object")
check(getCsvFile("data/items.txt") == nil, "no .csv in the name")
check(getCsvFile("data/items.txt") == nil, "no .csv, again")
check(getCsvFile("data/missing.csv") == nil, "missing table")
check(getCsvFile(nil) == nil, "nil name")
check(items:size() == 5, "rows: " .. items:size())

-- Row ids: numbers and numeric strings alike, truncated and clamped to unsigned 32 bits.
local r12 = items:getCsvLine(12)
check(r12 ~= nil and r12:at("name") == "sword", "row 12")
check(rawequal(items:getCsvLine("12"), r12), "getCsvLine('12') finds the row of getCsvLine(12)")
check(rawequal(items:getCsvLine(12.9), r12), "fractions are truncated")
check(rawequal(items:getCsvLine(" 12 "), r12), "a numeric string with spaces")
check(rawequal(items:getCsvLine("12abc"), r12), "other strings are read with atoi")
local zero = items:getCsvLine(0)
check(zero ~= nil and zero:at("name") == "zero row", "row 0")
check(rawequal(items:getCsvLine(-3), zero), "negative ids look for 0")
check(rawequal(items:getCsvLine(0 / 0), zero), "NaN looks for 0")
check(rawequal(items:getCsvLine("abc"), zero), "a non-numeric string is 0")
check(rawequal(items:getCsvLine(1e12), items:getCsvLine(4294967295)), "above the range clamps")
check(items:getCsvLine(4294967295):at("name") == "last", "row 4294967295")
check(items:getCsvLine(99) == nil, "absent row")
check(items:getCsvLine(3):at("name") == "shield", "the first row with an id wins")

-- Cells.
check(r12:at("tags") == "sharp, long", "quoted comma")
check(items:getCsvLine(7):at("name") == 'quoted "name"', "doubled quotes")
check(items:getCsvLine(3):at("tags") == "", "empty cell")
check(r12:at("nokey") == "", "unknown key gives the empty text")
check(r12:at(nil) == "", "nil key gives the empty text")
check(r12:at("price") == "100" and type(r12:at("price")) == "string", "texts stay texts")

-- Iteration: ascending ids, every row once, then nil.
local ids = {}
local row = items:first()
while row do
  ids[#ids + 1] = row:at("id")
  row = items:nextLua()
end
check(table.concat(ids, " ") == "0 3 7 12 4294967295", "iteration order: " .. table.concat(ids, " "))
check(items:nextLua() == nil, "still nil at the end")
check(items:first():at("id") == "0", "first() starts over")

local crlf = getCsvFile("data/crlf.csv")
check(crlf:size() == 2 and crlf:first():at("v") == "a" and crlf:nextLua():at("v") == "b", "CRLF table")

-- Objects handed out stay owned by the cache: a collection cycle does not touch them.
items, r12, zero, row = nil, nil, nil, nil
collectgarbage("collect")
items = getCsvFile("data/items.csv")
check(items:getCsvLine(12):at("name") == "sword", "table alive after a collection")

-- Argument errors, in the order of the checks.
local err = argError(getCsvFile, "getCsvFile", {})
check(err:find("argument #1 is 'table'; 'string' expected", 1, true), "getCsvFile record: " .. err)
argError(getCsvFile, "getCsvFile", "a.csv", 1)
argError(getCsvFile, "getCsvFile")
err = argError(items.getCsvLine, "getCsvLine", items, nil)
check(err:find("argument #2 is 'nil'", 1, true), "getCsvLine nil id: " .. err)
argError(items.getCsvLine, "getCsvLine", items, {})
argError(items.getCsvLine, "getCsvLine", items)
argError(items.getCsvLine, "getCsvLine", items, 1, 2)
argError(items.getCsvLine, "getCsvLine", "items", 1)
argError(items.first, "first", items, 1)
argError(items.size, "size", items, 1)
argError(items.nextLua, "next", items, 1)
argError(items.first, "first", items:getCsvLine(3))
local line = items:getCsvLine(3)
argError(line.at, "at", line, {})
argError(line.at, "at", line, "id", "extra")
argError(line.at, "at", items, "id")

-- A null self.
check(failure(CsvFile.getCsvLine, nil, 1) == "invalid 'self' in function 'getCsvLine'", "getCsvLine null self")
for _, f in ipairs({ "first", "nextLua", "size" }) do
  local e = failure(CsvFile[f], nil)
  check(e == "invalid 'self' in function '" .. f .. "'", f .. " null self: " .. tostring(e))
end
check(failure(csvLine.at, nil, "id") == "invalid 'self' in function 'at'", "at null self")

host.exit(0)
