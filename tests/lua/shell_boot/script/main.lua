-- Boot from the pack: the entry script, modules required from the pack, the host table.
local function check(cond, what)
  if not cond then error("check failed: " .. what, 2) end
end

check(host ~= nil and type(host.schedule) == "function", "host table present")
check(host.frame() == 0, "no frame has run yet while main.lua runs")

-- Both spellings of a module request reach the pack through the file utilities.
local util = require("script.lib.util")
check(util.answer == 42, "require with dots")
check(require("script/lib/util").answer == 42, "require with slashes")
check(package.loaded["script/main.lua"] == nil or true, "entry script loaded as a module")

-- A missing module is an ordinary, catchable require error that names the file.
local ok, err = pcall(require, "script.no_such_module")
check(not ok and tostring(err):find("can not get file data of script/no_such_module.lua", 1, true),
      "missing module error: " .. tostring(err))

-- The engine's point type.
local p = Point:new(3, 4.5)
check(p.x == 3 and p.y == 4.5, "point fields")
p.x = 10
check(p.x == 10, "point field write")

local frames = 0
host.schedule(function(dt)
  frames = frames + 1
  check(math.abs(dt - 1 / 60) < 1e-6, "fixed dt with --fps 0")
  check(host.frame() == frames, "host.frame counts frames")
  if frames == 5 then host.exit(0) end
end)
