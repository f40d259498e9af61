-- The demo game: shows what the native modules do, one chapter after another.
--
-- Chapters. Each chapter is a module script/demo/<name>.lua that returns a table:
--   title            a line printed before the chapter starts
--   start(ctx)       called once, on the frame the chapter begins
--   step(ctx, dt)    called every frame after that; returns true when the chapter is done
--   timeout          (optional) seconds before the chapter counts as failed (default 20)
-- ctx is shared by all chapters:
--   ctx.config       the generated script/demo/config.lua (addresses of the services that
--                    demo/run.sh started), {} when there is none
--   ctx.say(fmt, ...) prints one indented line of the chapter's output
--   ctx.fail(msg)    records a failure; the demo still runs the remaining chapters and
--                    ends with exit code 1
-- To add a chapter: write script/demo/<name>.lua and add its name to CHAPTERS below. A
-- chapter that needs a service reads its address from ctx.config (see demo/run.sh for where
-- services are started) and says so and finishes at once when it is missing.
local CHAPTERS = { "tables", "gestures", "digests", "update", "java", "network" }

local ok, config = pcall(require, "script.demo.config")
if not ok or type(config) ~= "table" then config = {} end

local failures = {}
local ctx = { config = config }
function ctx.say(fmt, ...)
  print("  " .. string.format(fmt, ...))
end
function ctx.fail(msg)
  failures[#failures + 1] = msg
  print("  FAILED: " .. msg)
end

local index, chapter, elapsed = 0, nil, 0

local function nextChapter()
  index = index + 1
  local name = CHAPTERS[index]
  if not name then return false end
  local loaded, mod = pcall(require, "script.demo." .. name)
  if not loaded then
    ctx.fail(name .. ": " .. tostring(mod))
    return nextChapter()
  end
  chapter, elapsed = mod, 0
  print("")
  print(string.format("== %d. %s", index, mod.title or name))
  local started, err = pcall(mod.start, ctx)
  if not started then
    ctx.fail(name .. ": " .. tostring(err))
    return nextChapter()
  end
  return true
end

local function finish()
  print("")
  if #failures == 0 then
    print(string.format("demo: %d chapters done", #CHAPTERS))
    host.exit(0)
  else
    print(string.format("demo: %d chapters, %d failures", #CHAPTERS, #failures))
    host.exit(1)
  end
end

print("Demo game: data tables, gesture recognition and digests from Lua")

host.schedule(function(dt)
  if not chapter then
    if not nextChapter() then return finish() end
    return
  end
  elapsed = elapsed + dt
  local stepped, done = pcall(chapter.step, ctx, dt)
  if not stepped then
    ctx.fail(CHAPTERS[index] .. ": " .. tostring(done))
    done = true
  elseif not done and elapsed > (chapter.timeout or 20) then
    ctx.fail(CHAPTERS[index] .. ": not done after " .. (chapter.timeout or 20) .. " s")
    done = true
  end
  if done then chapter = nil end
end)
