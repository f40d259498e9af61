-- The UpdateManager2 module as scripts see it: constants, the accessor, argument errors.
local function check(cond, what)
  if not cond then error("check failed: " .. what, 2) end
end

local function fails(fn, text)
  local ok, err = pcall(fn)
  check(not ok, "expected an error containing " .. text)
  check(tostring(err):find(text, 1, true) ~= nil, "error text: " .. tostring(err))
end

check(UpdateManager.kUpdateConnect == 0 and UpdateManager.kUpdateDowload == 1, "constants 0, 1")
check(UpdateManager.kUpdateServerlist == 2 and UpdateManager.kUpdateUncompress == 3, "constants 2, 3")
check(UpdateManager.kUpdateOver == 4, "constant 4")
check(kUpdateOver == nil, "constants are fields of the class table, not globals")

-- Nothing is made until both URLs are given.
check(getUpdateManager() == nil, "no arguments, no instance")
check(getUpdateManager("http://127.0.0.1:1/") == nil, "one argument, no instance")
check(getUpdateManager(nil, "http://127.0.0.1:1/list") == nil, "nil root, no instance")
fails(function() getUpdateManager({}, "x") end, "error in function 'getUpdateManager'.")
fails(function() getUpdateManager("a", "b", "c") end, "error in function 'getUpdateManager'.")

-- Port 1 refuses connections: the check fails at once and the run goes to the server list.
local um = getUpdateManager("http://127.0.0.1:1/", "http://127.0.0.1:1/serverlist.lua")
check(um ~= nil and tolua.type(um) == "UpdateManager", "instance of UpdateManager")
check(getUpdateManager("http://other/", "http://other/list") == um, "later arguments are ignored")

fails(function() um:checkUpdate(1) end, "error in function 'checkUpdate'.")
fails(function() um:getState(1) end, "error in function 'getState'.")
fails(function() um.getProgress({}) end, "error in function 'getProgress'.")
fails(function() um.getState(nil) end, "invalid 'self' in function 'getState'")
fails(function() UpdateManager.checkUpdate(nil) end, "invalid 'self' in function 'checkUpdate'")

check(um:checkUpdate() == false, "refused connection: no new version")
check(um:getProgress() == 1, "progress 1 after checkUpdate")
local seen = {}
host.schedule(function()
  local s = um:getState()
  if seen[#seen] ~= s then seen[#seen + 1] = s end
  if s == UpdateManager.kUpdateOver then
    check(table.concat(seen, ",") == "0,2,4", "states " .. table.concat(seen, ","))
    host.exit(0)
  end
end)

function exitApp() end
