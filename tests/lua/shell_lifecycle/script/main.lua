-- Lifecycle as game-host simulates it: background at frame 3, foreground at 6, a GL context
-- loss at 8, the back and menu keys at 9.
mainRuns = (mainRuns or 0) + 1
assert(mainRuns == 1, "script/main.lua ran again")

local seen = {}
local ticks = {}

function applicationWillEnterBackground()
  seen[#seen + 1] = "background@" .. host.frame()
end

function applicationWillEnterForeground()
  seen[#seen + 1] = "foreground@" .. host.frame()
end

host.schedule(function(dt)
  ticks[#ticks + 1] = host.frame()
  if host.frame() == 12 then
    -- No frame ran while the game was in the background.
    assert(table.concat(ticks, ",") == "1,2,6,7,8,9,10,11,12", "frames run: " .. table.concat(ticks, ","))
    assert(table.concat(seen, ",") == "background@3,foreground@6", "hooks: " .. table.concat(seen, ","))
    assert(mainRuns == 1)
    host.exit(0)
  end
end)
