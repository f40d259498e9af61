-- Chapter: hot update. The game ships as version 1 (its packaged version.txt); the local
-- update server that demo/run.sh started has versions 2 and 3 and a server list, all
-- signed. The chapter follows getState() and getProgress() every frame, draws a progress
-- bar with the bytes, prints every reason code the run meets (getReason()), then loads a
-- script that only version 3 has and reads the fetched server list. A second check then
-- finds the game up to date. A failure (a stuck state 1 or 3 with its reason) ends the
-- chapter at once with the reason's text.
local chapter = { title = "Hot update: version 1 -> 3 from a local server", timeout = 60 }

local NAMES = {
  [0] = "checking the version",
  [1] = "downloading",
  [2] = "fetching the server list",
  [3] = "unpacking",
  [4] = "over",
}

local um, lastState, lastProgress, lastReason, skipped, rechecked

-- Reason codes by number, from the constants on the class table.
local function reasonName(code)
  for k, v in pairs(UpdateManager) do
    if type(k) == "string" and k:sub(1, 7) == "kReason" and v == code then return k end
  end
  return "?"
end

local function sayReason(ctx, what, code, text)
  ctx.say("%s: reason %d %s%s", what, code, reasonName(code), text ~= "" and (" - " .. text) or "")
end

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
    local target = um:getTargetVersion()
    ctx.say("state %d: %s%s", state, NAMES[state] or "?",
            (state == 1 or state == 3) and target ~= "" and (" version " .. target) or "")
    lastState = state
  end
  local code, text = um:getReason()
  if code ~= lastReason then
    sayReason(ctx, "run", code, text)
    lastReason = code
  end
  if state == UpdateManager.kUpdateDowload and progress ~= lastProgress then
    ctx.say("%s %3d%% %d of %d bytes", bar(progress), progress, um:getBytesDone(), um:getBytesExpected())
  end
  lastProgress = progress
  -- A failed download or unpack stays in its state until the next checkUpdate().
  local failed = code ~= UpdateManager.kReasonNone and code ~= UpdateManager.kReasonUpToDate
  if failed and (state == UpdateManager.kUpdateDowload or state == UpdateManager.kUpdateUncompress) then
    ctx.fail(string.format("stuck in state %d with reason %d %s; what to do: docs/updating.md, Troubleshooting",
                           state, code, reasonName(code)))
    return true
  end
  if rechecked == "asked" and state ~= UpdateManager.kUpdateOver then rechecked = "running" end
  if state ~= UpdateManager.kUpdateOver or rechecked == "asked" then return false end
  if rechecked == "running" then
    ctx.say("checked again: %s", code == UpdateManager.kReasonUpToDate and "up to date" or text)
    return true
  end

  sayReason(ctx, "server list", um:getServerListReason())
  if code ~= UpdateManager.kReasonUpToDate then
    ctx.fail("the run did not end up to date: " .. text)
    return true
  end
  ctx.say("now at version %s", um:getVersion())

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
  -- A second run: the server is asked again and names the version the game is at.
  rechecked = "asked"
  ctx.say("checkUpdate() again: %s", um:checkUpdate() and "a new version is announced" or "no new version")
  return false
end

return chapter
