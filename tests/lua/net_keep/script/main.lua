-- Keeping packets and containers across frames and collections.
local T = require("script.nettest")
local cfg = require("script.net_config")

local net = getNetMgr()
local function full() collectgarbage(); collectgarbage() end

-- A message with a little of everything.
local function payload(i)
  return T.map({"i", i, 1, T.list({T.float(i / 4), "text " .. i, T.map({2, T.list({i})})})})
end

T.run(function()
  -- Containers from setList()/setMap() whose packets nobody holds any more.
  local orphans = {}
  for i = 1, 200 do
    local p = PacketData()
    if i % 2 == 0 then
      orphans[i] = p:setList()
    else
      orphans[i] = p:setMap()
    end
  end
  full()
  for i, c in ipairs(orphans) do
    if i % 2 == 0 then c:insert(T.int(i)) else c:insert(T.int(i), T.str("v")) end
  end
  -- Detached containers: the packet moved on twice; all three stay usable.
  local detached = {}
  for i = 1, 100 do
    local p = PacketData()
    local l = p:setList()
    local m = p:setMap()
    p:setString("moved on")
    detached[i] = {l, m, i % 3 == 0 and p or nil}
  end
  full()
  for i, d in ipairs(detached) do
    d[1]:insert(T.int(i))
    d[2]:insert(T.int(i), T.int(-i))
    T.eq(d[1]:size(), 1, "detached list " .. i)
    T.eq(d[2]:get(T.int(i)):getInt(), -i, "detached map " .. i)
  end

  -- Received packets kept across frames and collections.
  local kept, maps = {}, {}
  local rec = T.recorder(net)
  rec.on = function(p)
    if p:getType() == PD_TYPE_MAP then
      kept[#kept + 1] = p
      local m = p:getMap()
      m:first()
      maps[#maps + 1] = m  -- a copy with its cursor set
    end
  end
  net:connect("127.0.0.1", cfg.port)
  T.wait("ready", function() return rec.count() > 0 end, rec.update)
  for round = 1, 10 do
    for i = 1, 10 do net:sendMsg(payload(round * 100 + i)) end
    T.wait("round " .. round, function() return #kept >= round * 10 end, rec.update)
    full()
    T.frame()
  end
  rec.packets, rec.texts = {}, {}  -- only kept and maps hold the packets now
  full()
  T.frame(5)
  local key = T.str("i")
  for n, p in ipairs(kept) do
    local i = p:getMap():get(key):getInt()
    T.eq(i, math.floor((n - 1) / 10 + 1) * 100 + (n - 1) % 10 + 1, "kept packet " .. n)
    T.eq(maps[n]:getKey():getInt(), 1, "kept cursor " .. n)
    T.eq(maps[n]:nextLua(), true, "walk on " .. n)
    T.eq(maps[n]:getData():getInt(), i, "value at the cursor " .. n)
  end

  -- Churn: many short-lived packets, lists and maps, some of them re-set over and over.
  local p = PacketData()
  for i = 1, 3000 do
    local q = payload(i)
    local l = p:setList()
    l:insert(q)
    if i % 7 == 0 then p:setMap():insert(q, q) end
    if i % 500 == 0 then full() end
  end
  p = nil

  -- Drop everything; what is left goes when the script state closes.
  orphans, detached, kept, maps = nil, nil, nil, nil
  full()
  net:close_connect()
  net:release()
end)
