-- Chapter: data tables (libcsv). Reads two tables from the pack, walks one row per frame,
-- and looks rows up by id.
local M = { title = "Data tables: libcsv" }

local items, levels, row, count

local function split(list)
  -- Lists in cells are written "a,b," (every piece ends with a comma).
  local out = {}
  for piece in list:gmatch("([^,]*),") do out[#out + 1] = piece end
  return out
end

function M.start(ctx)
  items = getCsvFile("data/items.csv")
  levels = getCsvFile("data/levels.csv")
  if not items or not levels then return ctx.fail("tables not found") end
  ctx.say("data/items.csv: %d rows; data/levels.csv: %d rows", items:size(), levels:size())
  ctx.say("%-4s %-14s %-7s %6s %6s  %s", "id", "name", "kind", "price", "weight", "effects")
  row, count = items:first(), 0
end

function M.step(ctx)
  if not items then return true end
  if row then
    -- One row per frame, in ascending id order.
    count = count + 1
    ctx.say("%-4s %-14s %-7s %6s %6s  %s", row:at("id"), row:at("name"), row:at("kind"), row:at("price"),
            row:at("weight"), table.concat(split(row:at("effects")), " "))
    row = items:nextLua()
    return false
  end
  if count ~= items:size() then ctx.fail("walked " .. count .. " of " .. items:size() .. " rows") end

  -- Look-ups: a number or a string finds the same row; a missing row is nil.
  local sword = items:getCsvLine(102)
  ctx.say("row 102 by number and by string the same row: %s", tostring(rawequal(sword, items:getCsvLine("102"))))
  ctx.say("row 102 description (quoted in the file): %s", sword:at("description"))
  ctx.say("row 999: %s; an unknown column gives \"%s\"", tostring(items:getCsvLine(999)), sword:at("colour"))
  local total = 0
  local r = items:first()
  while r do
    if r:at("kind") == "potion" then total = total + tonumber(r:at("price")) end
    r = items:nextLua()
  end
  ctx.say("all potions together cost %d", total)

  -- The levels file is not sorted; rows come back in id order.
  r = levels:first()
  while r do
    local boss = r:at("boss")
    ctx.say("level %s %-13s monsters: %-12s%s", r:at("level"), r:at("title"), table.concat(split(r:at("monsters")), ", "),
            boss ~= "" and ("  boss: " .. boss) or "")
    r = levels:nextLua()
  end
  ctx.say("same object for a second getCsvFile: %s", tostring(rawequal(getCsvFile("data/items.csv"), items)))
  return true
end

return M
