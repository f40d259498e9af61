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
local reasons = {
  kReasonNone = -1, kReasonCreateFile = 0, kReasonNetwork = 1, kReasonUpToDate = 2, kReasonUnpack = 3,
  kReasonCreateHandle = 4, kReasonBadUrl = 5, kReasonSignature = 6, kReasonUnreachable = 7,
  kReasonHttpStatus = 8, kReasonBadVersion = 9, kReasonNoKey = 10, kReasonSignatureMissing = 11,
  kReasonSignatureMalformed = 12, kReasonNoSpace = 13, kReasonServerList = 14, kReasonSettings = 15,
  kReasonNoVersion = 16,
}
for name, value in pairs(reasons) do
  check(UpdateManager[name] == value, name .. " is " .. tostring(UpdateManager[name]))
  check(_G[name] == nil, name .. " is not a global")
end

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

fails(function() um:getReason(1) end, "error in function 'getReason'.")
fails(function() um:setLimit("versionBytes") end, "error in function 'setLimit'.")
fails(function() um:setLimit(1, 2, 3) end, "error in function 'setLimit'.")
fails(function() um:getLimit() end, "error in function 'getLimit'.")
fails(function() UpdateManager.getVersion(nil) end, "invalid 'self' in function 'getVersion'")
check(um:setLimit("versionBytes", 2048) == true and um:getLimit("versionBytes") == 2048, "a limit by name")
check(um:setLimit("versionBytes", 0.5) == false and um:getLimit("versionBytes") == 2048, "a bad value is refused")
check(um:setLimit("nonsense", 1) == false and um:getLimit("nonsense") == nil, "an unknown limit")
local code, text = um:getReason()
check(code == UpdateManager.kReasonNone and text == "", "no outcome before checkUpdate")
check(um:getBytesDone() == 0 and um:getBytesExpected() == 0, "no bytes before a download")
check(um:getTargetVersion() == "", "no target before an update")

check(um:checkUpdate() == false, "refused connection: no new version")
code, text = um:getReason()
-- This game ships no version.txt: that is the reason, and the text also says what the server did.
check(code == UpdateManager.kReasonNoVersion, "no packaged version, at once: " .. tostring(code))
check(text:find("127.0.0.1:1/", 1, true) ~= nil, "the text names the URL: " .. text)
check(text:find("Couldn't connect", 1, true) ~= nil, "and the system's reason: " .. text)
check(um:getVersion() ~= nil, "the recorded version is a string")
check(um:getProgress() == 1, "progress 1 after checkUpdate")
local seen = {}
host.schedule(function()
  local s = um:getState()
  if seen[#seen] ~= s then seen[#seen + 1] = s end
  if s == UpdateManager.kUpdateOver then
    check(table.concat(seen, ",") == "0,2,4", "states " .. table.concat(seen, ","))
    check(um:getReason() == UpdateManager.kReasonNoVersion, "the same reason at the end")
    local lcode, ltext = um:getServerListReason()
    check(lcode == UpdateManager.kReasonServerList and ltext:find("serverlist.lua", 1, true), "list: " .. ltext)
    host.exit(0)
  end
end)

function exitApp() end
