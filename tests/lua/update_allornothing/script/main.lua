-- The game of the all-or-nothing and no-space cases: starts the update (online or not),
-- waits for the run to end or to get stuck, then reads every module of the game through the
-- search paths and writes what it found, with the recorded version, to the case's log.
local cfg = require("update_config")

function exitApp() end

local um = getUpdateManager(cfg.root, cfg.list)
for name, value in pairs(cfg.limits or {}) do assert(um:setLimit(name, value)) end
um:checkUpdate()
local last, quiet = nil, 0

host.schedule(function()
  local s = um:getState()
  if s ~= last then last, quiet = s, 0 else quiet = quiet + 1 end
  -- A run under way has no reason yet; one that stopped (over, or stuck in 1 or 3) has. The
  -- quiet frames only let a stuck run's state settle, so a slow machine cannot cut a run short.
  if s ~= UpdateManager.kUpdateOver then
    if um:getReason() == UpdateManager.kReasonNone or quiet < cfg.settle then return end
  end
  local out = assert(io.open(cfg.log, "w"))
  out:write("state=", s, "\n", "version=", um:getVersion(), "\n")
  local code, text = um:getReason()
  out:write("reason=", code, "\n", "reasontext=", text, "\n")
  for _, m in ipairs({ "a", "b", "c", "d", "big" }) do
    local ok, v = pcall(require, "script." .. m)
    local shown = ok and tostring(v) or (tostring(v):find("not found", 1, true) and "(none)" or "(error)")
    out:write("mod:", m, "=", shown, "\n")
  end
  out:close()
  host.exit(0)
end)
