-- A conversation with the reference server (compressed and encrypted streams).
local T = require("script.nettest")
local cfg = require("script.net_config")

local net = getNetMgr()

T.run(function()
  local rec = T.recorder(net)
  net:connect("127.0.0.1", cfg.port)
  T.wait("ready and greeting", function() return rec.count() >= 2 end, rec.update)
  T.eq(rec.text(), "0 {'text':'welcome','type':'greet'}", "greeting")

  -- Every type, nested; an empty list and an empty map are left out of what is sent;
  -- a text is cut at its zero byte when it is set.
  local empty = PacketData()
  empty:setList()
  local emptyMap = PacketData()
  emptyMap:setMap()
  local msg = T.map({
    1, 42, -7, "minus", "name", "player", "zero", "a\0b",
    "pos", T.list({T.float(1.5), T.float(-2.25), T.list({3, "x", T.list({})})}),
    "f", T.float(0.1), "empty", empty, "nomap", emptyMap,
    "inner", T.map({"deep", T.map({2, T.float(-1e-3)})}),
  })
  rec.clear()
  net:sendMsg(msg)
  T.wait("echo", function() return rec.count() >= 1 end, rec.update)
  T.eq(rec.texts[1],
       "{-7:'minus',1:42,'f':0.10,'inner':{'deep':{2:-0.00}},"
         .. "'name':'player','pos':[1.50,-2.25,[3,'x']],'zero':'a'}", "echo of the map")
  local back = rec.packets[1]:getMap()
  T.eq(back:get(T.str("f")):getFloat(), 0.10000000149011612, "float keeps its 32-bit value")
  T.eq(back:get(T.str("empty")):getType(), PD_TYPE_NONE, "the empty list was not sent")

  -- A list root, and a root that is none, an integer or a string: the walker refuses the
  -- first two (logged), a string root must already be an encoded message and here is not.
  rec.clear()
  net:sendMsg(PacketData())
  net:sendMsg(T.int(5))
  net:sendMsg(T.str("not a message"))
  net:sendMsg(T.list({1, T.list({2, T.map({"k", "v"})})}))
  T.wait("list echo", function() return rec.count() >= 1 end, rec.update)
  T.eq(rec.text(), "[1,[2,{'k':'v'}]]", "only the list came back")

  -- The connection still works; measure a few round trips.
  local clock = os.clock
  local t0 = clock()
  for i = 1, 20 do
    rec.clear()
    net:sendMsg(T.map({"i", i}))
    T.wait("round trip " .. i, function() return rec.count() >= 1 end, rec.update)
  end
  print(string.format("20 round trips, %.3f ms of CPU each", (clock() - t0) * 1000 / 20))
  net:close_connect()
end)
