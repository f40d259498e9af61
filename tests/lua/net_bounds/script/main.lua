-- NetMgr against servers that send a message near the bound, an inflate bomb and a
-- string declared 2 GiB: the first arrives, each of the others fails with event 8.
local T = require("script.nettest")
local cfg = require("script.net_config")

local net = getNetMgr()
local function step(n) net:sendMsg(T.map({"step", n})) end

T.run(function()
  local rec = T.recorder(net)
  local bigLen
  -- A packet lives only during the handler's call.
  rec.on = function(p)
    if p:getType() == PD_TYPE_MAP then
      bigLen = #p:getMap():get(T.str("s")):getString()
      rec.texts[#rec.texts] = "big"
    end
  end
  net:connect("127.0.0.1", cfg.port)
  T.wait("ready", function() return rec.count() > 0 end, rec.update)
  step(1)
  T.wait("the large message", function() return rec.count() > 1 end, rec.update)
  T.eq(bigLen, 3 * 1024 * 1024, "3 MiB string arrives whole")
  step(2)
  T.wait("the bomb fails the connection", function() return rec.count() > 2 end, rec.update)
  for _ = 1, 30 do rec.update(); T.frame() end
  T.eq(rec.text(), "0 big 8", "compressed connection")

  rec.clear()
  net:connect("127.0.0.1", cfg.port)
  T.wait("second connection", function() return rec.count() > 0 end, rec.update)
  step(3)
  T.wait("the 2 GiB string fails the connection", function() return rec.count() > 1 end, rec.update)
  for _ = 1, 30 do rec.update(); T.frame() end
  T.eq(rec.text(), "0 8", "plain connection")
  net:close_connect()
end)
