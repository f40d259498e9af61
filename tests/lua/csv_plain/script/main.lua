-- libcsv over plain files: a packaged asset (no pack here) and an absolute path in the
-- writable directory, which is read once and then served from the cache.
local function check(cond, what)
  if not cond then error("check failed: " .. what, 2) end
end

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- A packaged asset with CR line ends and a byte-order mark in front of the first key.
local cr = getCsvFile("tables/cr.csv")
check(cr ~= nil and cr:size() == 2, "asset table")
check(cr:getCsvLine(5):at("name") == "five", "CR line ends")
check(cr:getCsvLine(5):at("id") == "", "the first key is named with the mark in front")
check(cr:getCsvLine(5):at("\239\187\191id") == "5", "the mark belongs to the first key")

-- An absolute path: loaded once, then the cached object even after the file changes.
local dir = host.writable()
check(dir:sub(-1) == "/", "writable directory ends in /")
local path = dir .. "scores.csv"
write(path, "id,score\n1,10\n2,20\n")
local scores = getCsvFile(path)
check(scores ~= nil and scores:getCsvLine(2):at("score") == "20", "absolute table")
write(path, "id,score\n1,99\n")
check(rawequal(getCsvFile(path), scores), "cached")
check(scores:size() == 2 and scores:getCsvLine(1):at("score") == "10", "not read again")

-- A table that is missing is tried again on the next request.
local later = dir .. "later.csv"
check(getCsvFile(later) == nil, "missing table")
write(later, "id\n8\n")
local t = getCsvFile(later)
check(t ~= nil and t:first():at("id") == "8", "loaded once it exists")

-- A name without .csv never loads, whatever the file holds.
write(dir .. "plain.txt", "id\n1\n")
check(getCsvFile(dir .. "plain.txt") == nil, "no .csv")
check(getCsvFile(dir .. "plain.txt") == nil, "no .csv, again")

-- Every row of a bigger table, walked in order.
local lines = { "id,a,b,c" }
for i = 500, 1, -1 do lines[#lines + 1] = i .. ",x" .. i .. ",\"y," .. i .. "\"" end
write(dir .. "big.csv", table.concat(lines, "\n"))
local big = getCsvFile(dir .. "big.csv")
check(big:size() == 500, "big size")
local n, prev, row = 0, 0, big:first()
while row do
  local id = tonumber(row:at("id"))
  check(id == prev + 1, "ascending order at " .. id)
  check(row:at("b") == "y," .. id and row:at("c") == "", "cells of row " .. id)
  prev, n, row = id, n + 1, big:nextLua()
end
check(n == 500, "visited every row once")

host.exit(0)
