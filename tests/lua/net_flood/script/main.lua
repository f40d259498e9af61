-- NetMgr against servers that flood it with small messages: a normal burst arrives in
-- one update; a flood arrives over many updates, each within the budget, all of it, in
-- order, then the close; an endless flood is taken at the script's pace.
local T = require("script.nettest")
local cfg = require("script.net_config")

local net = getNetMgr()
local function step(n) net:sendMsg(T.map({"step", n})) end

-- Counts a flood ([k] lists, each followed by cfg.fill empty maps, then [0, total]) without
-- keeping it (a packet lives only during the handler's call), and checks its order.
local function flood()
  local f = {maps = 0, mark = 0, updates = 0, busiest = 0, inUpdate = 0}
  local function fail(why) f.bad = f.bad or why end
  function f.handler(p)
    f.inUpdate = f.inUpdate + 1
    local t = p:getType()
    if t == PD_TYPE_MAP then
      if f.done then fail("a message after the last one") end
      f.maps = f.maps + 1
    elseif t == PD_TYPE_LIST then
      local l = p:getList()
      local k = l:getData(0):getInt()
      if f.done then
        fail("a message after the last one")
      elseif k == 0 then
        f.done = l:getData(1):getInt()
      elseif k ~= f.mark + 1 or f.maps ~= f.mark * cfg.fill then
        fail(string.format("numbered %d after %d (%d empty maps)", k, f.mark, f.maps))
      else
        f.mark = k
      end
    elseif t == PD_TYPE_INT then
      f.closed = p:getInt()
      if not f.done then fail("event " .. f.closed .. " before the last message") end
    end
  end
  function f.update()
    f.inUpdate = 0
    net:update()
    if f.inUpdate > 0 then f.updates = f.updates + 1 end
    if f.inUpdate > f.busiest then f.busiest = f.inUpdate end
  end
  function f.show(what)
    print(string.format("%s: %d numbered, %d empty, over %d updates, at most %d in one", what, f.mark, f.maps,
                        f.updates, f.busiest))
  end
  net:setLuaHandle(f.handler)
  return f
end

T.run(function()
  local rec = T.recorder(net)
  net:connect("127.0.0.1", cfg.port)
  T.wait("ready", function() return rec.count() > 0 end, rec.update)
  T.eq(rec.text(), "0", "ready")

  rec.clear()
  step(1)
  T.wait("the burst", function() return rec.count() >= cfg.burst end, rec.update)
  T.eq(rec.count(), cfg.burst, "burst size")
  T.eq(rec.at[1], rec.at[cfg.burst], "the whole burst in one update")
  T.eq(rec.texts[cfg.burst], "{'seq':" .. cfg.burst .. ",'text':'message " .. cfg.burst .. " of the burst'}",
       "last of the burst")

  local f = flood()
  step(2)
  T.wait("the flood and the close", function() return f.closed end, f.update, 10000)
  f.show("flood")
  T.eq(f.bad, nil, "order")
  T.eq(f.mark, cfg.marks, "numbered messages")
  T.eq(f.maps, cfg.marks * cfg.fill, "empty maps")
  T.eq(f.done, cfg.marks * (cfg.fill + 1), "last message")
  T.eq(f.closed, 4, "the close after the last message")
  assert(f.updates >= 20, "spread over many updates: " .. f.updates)
  assert(f.busiest <= cfg.budget, "at most the budget in one update: " .. f.busiest)

  rec = T.recorder(net)
  net:connect("127.0.0.1", cfg.port)
  T.wait("second connection", function() return rec.count() > 0 end, rec.update)
  T.eq(rec.text(), "0", "ready again")
  f = flood()
  step(3)
  T.wait("updates of the endless flood", function() return f.updates >= cfg.endless end, f.update, 10000)
  f.show("endless flood")
  T.eq(f.bad, nil, "order")
  T.eq(f.closed, nil, "still connected")
  assert(f.busiest <= cfg.budget, "at most the budget in one update: " .. f.busiest)
  assert(f.mark >= cfg.endless - 10, "numbered messages: " .. f.mark)
  net:close_connect()
end)
