-- Every native script function, called with hostile argument shapes under pcall. Errors are
-- fine; the process must survive every call (and stay clean under the sanitizers).
local MB = string.rep("x", 1024 * 1024)
local calls, failed = 0, 0

local function try(f, ...)
  calls = calls + 1
  local ok = pcall(f, ...)
  if not ok then failed = failed + 1 end
end

-- Objects of every class, kept alive for the whole run.
local csv = getCsvFile("tables/t.csv")
assert(csv, "test table")
local line = csv:getCsvLine(1)
assert(line, "test row")
local packet = PacketData()
packet:setInt(7)
local listOwner, mapOwner = PacketData(), PacketData()
local list = listOwner:setList()
local map = mapOwner:setMap()
map:insert(packet, packet)
list:insert(packet)
local net = getNetMgr()
local geo = getGeometricMgr()
local cc = getCCInterface()
-- Made first with harmless addresses: later calls only return this object.
local um = getUpdateManager("http://127.0.0.1:1/", "http://127.0.0.1:1/serverlist.lua")
assert(um, "update manager")
local point = Point:new(1, 2)
local objects = { csv, line, packet, list, map, net, geo, cc, um, point }

local NAN, INF = 0 / 0, 1 / 0
local fn = function() end
-- Argument shapes; index 1 stands for nil (a table cannot hold it).
local shapes = { "nil", setmetatable({}, {}), 0, -1, 2 ^ 31, -2 ^ 31 - 1, 2 ^ 53, NAN, INF, -INF, "", "a\0b", MB, {}, fn,
                 true, "12", "0x10", " -3 " }
for _, o in ipairs(objects) do shapes[#shapes + 1] = o end
local function shape(i)
  if i == 1 then return nil end
  return shapes[i]
end

-- Valid arguments after self, per function; anything not named takes none.
local params = {
  CsvFile = { getCsvLine = { 1 } },
  csvLine = { at = { "name" } },
  PacketData = { setInt = { 1 }, setFloat = { 1.5 }, setString = { "s" }, setList = { list } },
  PacketList = { insert = { packet }, getData = { 0 } },
  PacketMap = { insert = { packet, packet }, get = { packet } },
  NetMgr = { connect = { "127.0.0.1", 1 }, sendMsg = { packet }, setLuaHandle = { fn } },
  MD5 = { get = { "abc" } },
  GeometricMgr = { addPointToGeometric = { point }, saveStroke = { "stroke.txt" } },
  CCInterface = { callJavaFunction = { "ping", "a", "b", "c", "d", "e" }, setEventHandle = { fn } },
  UpdateManager = {},
}
local selfOf = { CsvFile = csv, csvLine = line, PacketData = packet, PacketList = list, PacketMap = map,
                 NetMgr = net, MD5 = MD5, GeometricMgr = geo, CCInterface = cc, UpdateManager = um }
-- Functions of the class table itself (called with the class as self).
local classCalls = { new = true, new_local = true, [".call"] = true }

-- connect must only ever reach 127.0.0.1: a host that is a number or an empty name could
-- resolve elsewhere or ask a name server.
local function allowed(cls, name, pos, v)
  if cls == "NetMgr" and name == "connect" and pos == 1 then
    if type(v) == "number" or v == "" or v == "12" or v == "0x10" or v == " -3 " then return false end
    if v == "a\0b" or v == MB then return false end
  end
  return true
end

local function sweep(cls, name, f, self, p)
  -- no arguments, nil self, every object as self (wrong classes among them)
  try(f)
  try(f, nil, unpack(p))
  for _, o in ipairs(objects) do try(f, o, unpack(p)) end
  try(f, {}, unpack(p))
  -- each position: the shape there, valid arguments before it, with and without the rest
  for pos = 1, #p + 1 do
    for i = 1, #shapes do
      local v = shape(i)
      if allowed(cls, name, pos, v) then
        local a = {}
        for k = 1, pos - 1 do a[k] = p[k] end
        a[pos] = v
        if self ~= nil then
          try(f, self, unpack(a, 1, pos))
        else
          try(f, unpack(a, 1, pos))
        end
        if pos <= #p then
          for k = pos + 1, #p do a[k] = p[k] end
          if self ~= nil then try(f, self, unpack(a, 1, #p)) else try(f, unpack(a, 1, #p)) end
        end
      end
    end
  end
  -- the valid call, and with extra arguments
  if self ~= nil then
    try(f, self, unpack(p))
    try(f, self, unpack(p)); try(f, self, nil, nil, nil, nil, nil, nil, nil, nil)
    local a = { unpack(p) }
    a[#a + 1] = 1; a[#a + 1] = "x"; a[#a + 1] = MB
    try(f, self, unpack(a, 1, #p + 3))
  else
    try(f, unpack(p))
    local a = { unpack(p) }
    a[#a + 1] = 1; a[#a + 1] = "x"; a[#a + 1] = MB
    try(f, unpack(a, 1, #p + 3))
  end
end

local swept = {}
for cls, self in pairs(selfOf) do
  local t = _G[cls]
  assert(type(t) == "table", "class " .. cls)
  local names = {}
  for k, v in pairs(t) do
    -- metamethods and tolua++'s own entries are the binding library's, not the module's
    if type(v) == "function" and type(k) == "string" and (k:sub(1, 2) ~= "__" and (k:sub(1, 1) ~= "." or classCalls[k])) then
      names[#names + 1] = k
    end
  end
  table.sort(names)
  for _, name in ipairs(names) do
    local p = params[cls][name] or {}
    sweep(cls, name, t[name], classCalls[name] and t or self, p)
    swept[#swept + 1] = cls .. "." .. name
  end
end
-- PacketData(...) through the class's call
sweep("PacketData", "()", PacketData, nil, {})

local globals = {
  getCsvFile = { "tables/t.csv" }, getNetMgr = {}, getGeometricMgr = {}, getCCInterface = {},
  getUpdateManager = { "http://127.0.0.1:1/", "http://127.0.0.1:1/serverlist.lua" },
}
for name, p in pairs(globals) do
  sweep("_G", name, _G[name], nil, p)
  swept[#swept + 1] = name
end

-- Sequences that single calls do not reach.
-- Containers that hold themselves, or a packet that is being replaced.
do
  local p = PacketData()
  local l = p:setList()
  l:insert(p); l:insert(p)
  p:setList(l)
  p:setList(p:getList())
  local l2 = p:setList()
  p:setInt(1)
  l2:insert(p); l2:insert(PacketData()); try(l2.getData, l2, 1); l2:size()
  local q = PacketData()
  local m = q:setMap()
  m:insert(q, q); m:insert(q, q); m:get(q)
  m:first(); m:getKey(); m:getData(); m:nextLua(); m:nextLua(); m:getKey(); m:getData()
  q:setMap()
  m:insert(q, q); m:first(); m:insert(PacketData(), q); m:nextLua(); m:getData()
  q:setString(MB); q:getString(); q:setFloat(NAN); m:insert(q, q); m:get(q); q:getList(); q:getMap()
  -- a walk while the map is replaced underneath
  local r = PacketData()
  local rm = r:setMap()
  for i = 1, 20 do local k = PacketData(); k:setInt(i); rm:insert(k, k) end
  rm:first(); rm:nextLua()
  r:setInt(0); r = nil
  collectgarbage()
  rm:getKey(); rm:nextLua(); rm:getData()
  -- deep nesting, past the limit
  local root = PacketData()
  local cur = root:setList()
  for _ = 1, 120 do
    local c = PacketData()
    local nl = c:setList()
    cur:insert(c)
    cur = nl
  end
  local deep = PacketData()
  local dl = deep:setList()
  for _ = 1, 105 do
    local w = PacketData()
    w:setList(dl)
    dl = deep:setList()
    dl:insert(w)
  end
  deep:getList(); net:sendMsg(deep); net:sendMsg(root); net:sendMsg(q)
  collectgarbage()
end

-- Gestures with points no stroke has.
do
  local odd = { { NAN, NAN }, { INF, -INF }, { 2 ^ 53, -2 ^ 53 }, { 0, 0 }, { -INF, INF }, { 1e308, 1e308 } }
  for _, a in ipairs(odd) do
    for _, b in ipairs(odd) do
      geo:initGeometricRecognizer()
      geo:addPointToGeometric(Point:new(a[1], a[2]))
      geo:addPointToGeometric(Point:new(b[1], b[2]))
      geo:addPointToGeometric(Point:new(1, 1))
      geo:recognize()
      geo:getRecognizeResultName(); geo:getRecognizeResultScore()
    end
  end
  geo:initGeometricRecognizer()
  for i = 1, 5000 do geo:addPointToGeometric(Point:new(i % 7, i % 13)) end
  geo:recognize()
  geo:recognize()
  geo:addPointToGeometric(Point:new(3, 4))
  geo:recognize()
end

-- The network manager through its whole life, with the handler calling back in.
do
  local seen = 0
  net:setLuaHandle(function(p)
    seen = seen + 1
    p:getType(); p:getInt()
    net:update(); net:close_connect(); net:sendMsg(p)
  end)
  net:connect("127.0.0.1", 1)
  net:update(); net:update()
  net:connect("127.0.0.1", 0); net:connect("127.0.0.1", NAN); net:connect("127.0.0.1", 65536)
  net:update()
  net:release(); net:release(); net:update(); net:sendMsg(packet); net:close_connect()
  net:init(); net:connect("127.0.0.1", 1); net:release(); net:update()
end

-- Row iteration past its end and back.
do
  local r = csv:first()
  while r do r:at("name"); r = csv:nextLua() end
  csv:nextLua(); csv:nextLua(); csv:first(); csv:size()
end

-- Last, the binding library's own entries of every class (metamethods, the collector) with
-- objects of their own: a collector a script calls itself must leave nothing dangling.
do
  local mine = PacketData()
  local p2 = PacketData(); p2:setString("keep")
  local l2 = PacketData():getList()
  local m2 = PacketData():getMap()
  local owned = PacketData()
  local ol = owned:setList()
  objects = { csv, line, mine, p2, l2, m2, ol, net, geo, cc, um, Point:new(3, 4) }
  for _, o in ipairs(objects) do shapes[#shapes + 1] = o end
  for cls, self in pairs(selfOf) do
    local t = _G[cls]
    local names = {}
    for k, v in pairs(t) do
      if type(v) == "function" and type(k) == "string" and not classCalls[k] and
         (k:sub(1, 2) == "__" or k:sub(1, 1) == ".") then
        names[#names + 1] = k
      end
    end
    table.sort(names)
    for _, name in ipairs(names) do
      sweep(cls, name, t[name], objects[(#swept % #objects) + 1], {})
      swept[#swept + 1] = cls .. "." .. name
    end
  end
  -- every object of the pass, freed by hand or not, still answers (or raises) cleanly
  for _, o in ipairs(objects) do
    for _, name in ipairs({ "getInt", "getString", "getType", "size", "getKey", "first" }) do
      local f = type(o) == "userdata" and o[name]
      if type(f) == "function" then try(f, o) end
    end
  end
  for _ = 1, 50 do local x = PacketData(); x:setInt(1); x:getList():insert(x) end
  try(ol.insert, ol, p2); try(ol.size, ol)
  collectgarbage(); collectgarbage()
  for _ = 1, 50 do local x = PacketData(); x:setInt(2); try(x.getInt, x) end
  try(p2.getString, p2); try(mine.getType, mine)
end

-- The engine's Point: its events and collector called by hand, then the freed point used.
do
  local p = Point:new(5, 6)
  local other = Point:new(1, 1)
  for _, name in ipairs({ "__gc", ".collector", "__index", "__newindex", "__call", "__eq" }) do
    local f = rawget(Point, name)
    if type(f) == "function" then
      for _, a in ipairs({ 1, "x", {}, setmetatable({}, {}), other, net }) do try(f, a) end
      try(f, p)
      try(f, p, "x")
    end
  end
  try(function() return p.x end)
  try(function() p.y = 3 end)
  try(function() return other.x end)  -- freed by hand above: raises cleanly
  for i = 1, 50 do local q = Point:new(i, i); assert(q.x == i) end
  collectgarbage(); collectgarbage()
end

collectgarbage()
print(string.format("api sweep: %d functions, %d calls, %d raised", #swept, calls, failed))
host.exit(0)
