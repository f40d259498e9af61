-- Follows one update run frame by frame: every state and progress value the scripts can
-- see, in order. The run ends at kUpdateOver or when nothing has changed for `settle`
-- frames (a stuck download or unpack); the watcher then checks the modules the case
-- names, writes what it saw to cfg.log and exits.
local cfg = require("update_config")

function exitApp() end

local um = getUpdateManager(cfg.root, cfg.list)
assert(um ~= nil, "getUpdateManager made no manager")
assert(getUpdateManager() == um, "the second getUpdateManager returns the same object")
assert(getUpdateManager("http://other/", "x") == um, "later arguments are ignored")

for name, value in pairs(cfg.limits or {}) do
  assert(um:setLimit(name, value), "setLimit " .. name)
  assert(um:getLimit(name) == value, "getLimit " .. name)
end

local states, progress = {}, {}
local lastState, lastProgress
local quiet = 0
local started = um:checkUpdate()

local function record()
  local s, p = um:getState(), um:getProgress()
  assert(type(s) == "number" and type(p) == "number", "numbers from getState/getProgress")
  if s ~= lastState then
    states[#states + 1] = s
    lastState = s
    quiet = 0
  end
  if p ~= lastProgress then
    progress[#progress + 1] = p
    lastProgress = p
    quiet = 0
  end
end

local function finish()
  local out = assert(io.open(cfg.log, "w"))
  out:write("started=", tostring(started), "\n")
  out:write("states=", table.concat(states, ","), "\n")
  out:write("progress=", table.concat(progress, ","), "\n")
  out:write("final=", tostring(um:getState()), "\n")
  local code, text = um:getReason()
  out:write("reason=", tostring(code), "\n", "reasontext=", text, "\n")
  local lcode, ltext = um:getServerListReason()
  out:write("listreason=", tostring(lcode), "\n", "listtext=", ltext, "\n")
  out:write("version=", um:getVersion(), "\n", "target=", um:getTargetVersion(), "\n")
  for _, r in ipairs(cfg.requires) do
    local ok, value = pcall(require, r[1])
    if r[2] == nil then
      assert(not ok, "module " .. r[1] .. " must not load")
    else
      assert(ok, "module " .. r[1] .. " did not load: " .. tostring(value))
      assert(tostring(value) == r[2], "module " .. r[1] .. " returned " .. tostring(value))
    end
    out:write("require:", r[1], "=", ok and tostring(value) or "(none)", "\n")
  end
  out:close()
  host.exit(0)
end

record()
host.schedule(function()
  record()
  quiet = quiet + 1
  if lastState == UpdateManager.kUpdateOver or quiet > cfg.settle then finish() end
end)
