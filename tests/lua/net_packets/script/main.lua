-- PacketData, PacketList and PacketMap as scripts see them, and every argument error of
-- the module.
local T = require("script.nettest")

local function starts(text, prefix, what)
  if text:find(prefix, 1, true) == nil then
    error(string.format("%s: want '%s' in '%s'", what, prefix, text), 2)
  end
end

T.run(function()
  -- Constants.
  T.eq(PD_TYPE_NONE, 0, "NONE"); T.eq(PD_TYPE_INT, 1, "INT"); T.eq(PD_TYPE_FLOAT, 2, "FLOAT")
  T.eq(PD_TYPE_STRING, 3, "STRING"); T.eq(PD_TYPE_LIST, 4, "LIST"); T.eq(PD_TYPE_MAP, 5, "MAP")

  -- Three ways to an empty packet.
  for _, p in ipairs({PacketData:new(), PacketData:new_local(), PacketData()}) do
    T.eq(p:getType(), PD_TYPE_NONE, "empty packet")
    T.eq(tolua.type(p), "PacketData", "script type")
  end

  -- Setters and checked getters.
  local p = PacketData()
  p:setInt(7)
  T.eq(p:getType(), PD_TYPE_INT, "int type"); T.eq(p:getInt(), 7, "int")
  T.eq(p:getFloat(), 0, "float of an int"); T.eq(p:getString(), "", "string of an int")
  T.eq(p:getList():size(), 0, "list of an int"); T.eq(p:getMap():first(), false, "map of an int")
  p:setFloat(0.1)
  T.eq(p:getFloat(), 0.10000000149011612, "float rounded to 32 bits"); T.eq(p:getInt(), 0, "int of a float")
  p:setString("a\0b")
  T.eq(p:getString(), "a", "text ends at its zero byte")
  p:setString(12)
  T.eq(p:getString(), "12", "a number as text")
  T.eq(p:getInt(), 0, "int of a string")

  -- Numbers to 32-bit integers: truncated; NaN 0; out of range saturates.
  local ints = {{2.9, 2}, {-2.9, -2}, {0 / 0, 0}, {1e10, 2147483647}, {-1e10, -2147483648},
                {math.huge, 2147483647}, {-math.huge, -2147483648}, {"42", 42}}
  for _, c in ipairs(ints) do
    p:setInt(c[1])
    T.eq(p:getInt(), c[2], "setInt(" .. tostring(c[1]) .. ")")
  end
  p:setFloat(1e39)
  T.eq(p:getFloat(), math.huge, "beyond the float range")
  p:setFloat(0 / 0)
  T.eq(p:getFloat() ~= p:getFloat(), true, "NaN stays NaN")

  -- Lists: indexes from 0, truncated; out of range an empty packet; copies everywhere.
  local lp = PacketData()
  local l = lp:setList()
  T.eq(tolua.type(l), "PacketList", "setList() result")
  for i = 10, 30, 10 do l:insert(T.int(i)) end
  T.eq(l:size(), 3, "size")
  T.eq(l:getData(0):getInt(), 10, "index 0")
  T.eq(l:getData(2.9):getInt(), 30, "index truncated")
  T.eq(l:getData(-0.5):getInt(), 10, "index truncated toward zero")
  for _, bad in ipairs({3, -1, 1e12, 0 / 0, -math.huge}) do
    T.eq(l:getData(bad):getType(), PD_TYPE_NONE, "index " .. tostring(bad))
  end
  local copy = lp:getList()
  copy:insert(T.int(40))
  T.eq(l:size(), 3, "getList copies")
  local item = l:getData(0)
  item:setInt(99)
  T.eq(l:getData(0):getInt(), 10, "getData copies")
  local src = T.int(5)
  l:insert(src)
  src:setInt(6)
  T.eq(l:getData(3):getInt(), 5, "insert copies")
  -- setList(list) holds a copy; the list of a copied packet is its own.
  local other = PacketData()
  other:setList(copy)
  copy:insert(T.int(50))
  T.eq(other:getList():size(), 4, "setList(list) copies")
  local twin = PacketData()
  twin:setList(lp:getList())
  twin:setList(T.list({1}):getList())
  T.eq(T.show(lp), "[10,20,30,5]", "the first packet keeps its list")
  T.eq(T.show(twin), "[1]", "the copy has the other")

  -- Maps: key order, get adding missing keys, insert keeping the old value, the cursor.
  local mp = PacketData()
  local m = mp:setMap()
  T.eq(tolua.type(m), "PacketMap", "setMap() result")
  T.eq(m:first(), false, "first on an empty map")
  T.eq(m:getKey():getType(), PD_TYPE_NONE, "key with the cursor on nothing")
  for _, k in ipairs({10, 2, -1, "b", "ab", ""}) do m:insert(T.wrap(k), T.str("v" .. k)) end
  T.eq(T.show(mp), "{-1:'v-1',2:'v2',10:'v10','':'v','ab':'vab','b':'vb'}", "walk order")
  m:insert(T.int(2), T.str("new"))
  T.eq(m:get(T.int(2)):getString(), "v2", "insert keeps the old value")
  T.eq(m:get(T.str("zz")):getType(), PD_TYPE_NONE, "get of a missing key")
  T.eq(T.show(mp):sub(-10), ",'zz':nil}", "get added the key")
  local two = T.map({1, "x", "a", "y"}):getMap()
  T.eq(two:getData():getType(), PD_TYPE_NONE, "a copied map has no cursor")
  T.eq(two:first(), true, "first"); T.eq(two:getKey():getInt(), 1, "1 first")
  T.eq(two:nextLua(), true, "next"); T.eq(two:getKey():getString(), "a", "'a' second")
  T.eq(two:nextLua(), false, "past the end"); T.eq(two:getData():getType(), PD_TYPE_NONE, "exhausted cursor")
  T.eq(two:nextLua(), false, "still past the end")
  -- Keys of other types have their own places after the strings.
  local odd = T.map({"s", 1, 3, 2})
  local om = odd:getMap()
  om:insert(T.float(1.5), T.int(3)); om:insert(PacketData(), T.int(4)); om:insert(T.list({1}), T.int(5))
  om:insert(T.float(1.5), T.int(6))
  T.eq(T.show(odd), "{3:2,'s':1}", "odd keys live in the copy only")
  T.eq(om:get(T.float(1.5)):getInt(), 3, "a float key")
  om:first()
  local keys = {}
  repeat keys[#keys + 1] = om:getKey():getType() until not om:nextLua()
  T.eq(table.concat(keys, ","), "1,3,0,2,4", "int, string, none, float, list")

  -- Containers handed out by setList()/setMap() stay valid after the packet moves on, and
  -- while the script holds them their packet stays alive.
  local hp = PacketData()
  local kept = hp:setList()
  kept:insert(T.int(1))
  local keptMap = hp:setMap()
  hp:setInt(3)
  kept:insert(T.int(2))
  keptMap:insert(T.int(1), T.int(2))
  T.eq(kept:size(), 2, "detached list"); T.eq(keptMap:get(T.int(1)):getInt(), 2, "detached map")
  local orphan = PacketData():setList()
  collectgarbage(); collectgarbage()
  orphan:insert(T.int(1))
  T.eq(orphan:size(), 1, "the list of a packet nobody holds")

  -- Nesting stops at 100 levels: deeper inserts are refused (and logged), nothing breaks.
  local deep = T.int(0)
  for _ = 1, 120 do
    local q = PacketData()
    local ql = q:setList()
    ql:insert(deep)
    if ql:size() == 1 then deep = q end
  end
  local levels = 0
  while deep:getType() == PD_TYPE_LIST do deep = deep:getList():getData(0); levels = levels + 1 end
  T.eq(levels, 100, "nesting limit")

  -- Argument errors: an extra argument, and a nil self, for every function.
  local net = getNetMgr()
  local calls = {
    {"insert", l.insert, l, T.int(1)}, {"getData", l.getData, l, 0}, {"size", l.size, l},
    {"insert", m.insert, m, T.int(1), T.int(1)}, {"get", m.get, m, T.int(1)}, {"first", m.first, m},
    {"next", m.nextLua, m}, {"getKey", m.getKey, m}, {"getData", m.getData, m},
    {"setInt", p.setInt, p, 1}, {"setFloat", p.setFloat, p, 1}, {"setString", p.setString, p, "x"},
    {"setMap", p.setMap, p}, {"getInt", p.getInt, p}, {"getFloat", p.getFloat, p},
    {"getString", p.getString, p}, {"getList", p.getList, p}, {"getMap", p.getMap, p},
    {"getType", p.getType, p}, {"setList", p.setList, p, l},
    {"init", net.init, net}, {"release", net.release, net}, {"update", net.update, net},
    {"connect", net.connect, net, "127.0.0.1", 1}, {"close_connect", net.close_connect, net},
    {"sendMsg", net.sendMsg, net, p}, {"setLuaHandle", net.setLuaHandle, net, function() end},
  }
  for _, c in ipairs(calls) do
    local name, fn = c[1], c[2]
    local args = {select(3, unpack(c))}
    args[#args + 1] = 1
    local e = T.fails(fn, unpack(args))
    starts(e, "error in function '" .. name .. "'.", name .. " extra")
    starts(e, "argument #" .. #args .. " is 'number'; '[no object]' expected.", name .. " record")
    args[1] = nil
    args[#args] = nil
    starts(T.fails(fn, unpack(args, 1, #c - 2)), "invalid 'self' in function '" .. name .. "'", name .. " self")
  end
  -- A wrong self type.
  starts(T.fails(l.size, m), "error in function 'size'.", "size of a map")
  starts(T.fails(p.getInt, net), "error in function 'getInt'.", "getInt of the manager")
  -- setList(): the no-argument form (its error when self is wrong is the other form's).
  starts(T.fails(p.setList, l), "error in function 'setList'.", "setList on a list")
  starts(T.fails(p.setList, p, m), "argument #2 is 'PacketMap'; 'PacketList' expected.", "setList(map)")
  starts(T.fails(p.setList, p, l, 1), "error in function 'setList'.", "setList(list, 1)")
  -- new, new_local and the class call all report as 'new'.
  starts(T.fails(PacketData.new, PacketData, 1), "error in function 'new'.", "new(1)")
  starts(T.fails(PacketData.new_local, PacketData, 1), "error in function 'new'.", "new_local(1)")
  starts(T.fails(PacketData, 1), "error in function 'new'.", "PacketData(1)")
  starts(T.fails(PacketData.new, 5), "error in function 'new'.", "new on a number")
  starts(T.fails(getNetMgr, 1), "error in function 'getNetMgr'.", "getNetMgr(1)")
  -- Wrong argument types.
  starts(T.fails(p.setInt, p, "x"), "argument #2 is 'string'; 'number' expected.", "setInt('x')")
  starts(T.fails(p.setString, p, {}), "error in function 'setString'.", "setString({})")
  starts(T.fails(net.connect, net, "h", "port"), "error in function 'connect'.", "connect port")
  starts(T.fails(net.setLuaHandle, net, 1), "error in function 'setLuaHandle'.", "setLuaHandle(1)")
  starts(T.fails(l.insert, l, l), "argument #2 is 'PacketList'; 'PacketData' expected.", "insert(list)")
  -- nil where a string or a packet belongs is refused.
  p:setString("kept")
  local nils = {
    {"connect", net.connect, {net, nil, 1}, 2, "string"}, {"sendMsg", net.sendMsg, {net, nil}, 2, "PacketData"},
    {"setString", p.setString, {p, nil}, 2, "string"}, {"insert", l.insert, {l, nil}, 2, "PacketData"},
    {"insert", m.insert, {m, nil, p}, 2, "PacketData"}, {"insert", m.insert, {m, p, nil}, 3, "PacketData"},
    {"get", m.get, {m, nil}, 2, "PacketData"}, {"setList", p.setList, {p, nil}, 2, "PacketList"},
  }
  for _, c in ipairs(nils) do
    local e = T.fails(c[2], unpack(c[3], 1, 3))
    starts(e, "error in function '" .. c[1] .. "'.", c[1] .. " nil")
    starts(e, "argument #" .. c[4] .. " is 'nil'; '" .. c[5] .. "' expected.", c[1] .. " nil record")
  end
  T.eq(p:getString(), "kept", "a refused setString changes nothing")
end)
