-- Chapter: hot update. The game ships as version 1 (its packaged version.txt); the local
-- update server that demo/run.sh started has versions 2 and 3 and a server list, all
-- signed. The chapter follows getState() and getProgress() every frame, draws a progress
-- bar, then loads a script that only version 3 has and reads the fetched server list.
local chapter = { title = "Hot update: version 1 -> 3 from a local server", timeout = 60 }

local NAMES = {
  [0] = "checking the version",
  [1] = "downloading",
  [2] = "fetching the server list",
  [3] = "unpacking",
  [4] = "over",
}

local um, lastState, lastProgress, skipped

local function bar(percent)
  local width = 30
  local filled = math.floor(width * percent / 100 + 0.5)
  return "[" .. string.rep("#", filled) .. string.rep(".", width - filled) .. "]"
end

function chapter.start(ctx)
  local cfg = ctx.config.update
  if not cfg then
    ctx.say("no update server configured (run the demo with demo/run.sh); skipped")
    skipped = true
    return
  end
  um = getUpdateManager(cfg.root, cfg.list)
  ctx.say("update server %s", cfg.root)
  local announced = um:checkUpdate()
  ctx.say("checkUpdate(): %s", announced and "a new version is announced" or "no new version")
end

function chapter.step(ctx)
  if skipped then return true end
  local state, progress = um:getState(), um:getProgress()
  if state ~= lastState then
    ctx.say("state %d: %s", state, NAMES[state] or "?")
    lastState = state
  end
  if state == UpdateManager.kUpdateDowload and progress ~= lastProgress then
    ctx.say("%s %3d%%", bar(progress), progress)
  end
  lastProgress = progress
  if state ~= UpdateManager.kUpdateOver then return false end

  -- Storage is first in the search paths now: the update's files win.
  local ok, event = pcall(require, "script.demo.v3event")
  if ok then
    ctx.say("loaded %s", event.describe())
  else
    ctx.fail("the version 3 script did not load: " .. tostring(event))
  end
  local listed, servers = pcall(require, "serverlist")
  if listed and type(servers) == "table" then
    for _, s in ipairs(servers) do ctx.say("server %s at %s:%d", s.name, s.host, s.port) end
  else
    ctx.fail("no server list: " .. tostring(servers))
  end
  return true
end

return chapter
