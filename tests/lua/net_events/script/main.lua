-- The event order and the delivery rules of NetMgr against the reference server.
local T = require("script.nettest")
local cfg = require("script.net_config")

local net = getNetMgr()
assert(getNetMgr() == net, "one manager")

local function chat(seq) return T.map({"seq", seq, 1, "hi"}) end

T.run(function()
  local rec = T.recorder(net)

  -- A refused connect: event 1 at the next update, not before; once.
  net:connect("127.0.0.1", cfg.dead_port)
  T.eq(rec.count(), 0, "nothing inside connect")
  rec.update()
  T.eq(rec.text(), "1", "refused connect")
  rec.update()
  T.eq(rec.count(), 1, "one event only")

  -- Ports outside 1..65535, NaN and infinities fail the same way, without wrapping.
  for _, port in ipairs({0, -1, 65536, cfg.echo_port + 65536, 0 / 0, math.huge, -math.huge}) do
    rec.clear()
    net:connect("127.0.0.1", port)
    rec.update()
    T.eq(rec.text(), "1", "port " .. tostring(port))
  end
  rec.clear()

  -- A successful connect: nothing by itself; 0 in the update that sees the handshake. A
  -- message sent before that is dropped.
  net:connect("127.0.0.1", cfg.echo_port)
  T.eq(rec.count(), 0, "nothing inside a good connect")
  net:sendMsg(chat(-1))
  T.wait("ready", function() return rec.count() > 0 end, rec.update)
  T.eq(rec.text(), "0", "ready event")
  net:sendMsg(chat(1))
  T.wait("first echo", function() return rec.count() > 1 end, rec.update)
  T.frame(20)
  for _ = 1, 20 do rec.update() end
  T.eq(rec.text(), "0 {1:'hi','seq':1}", "the early message was never sent")

  -- Several messages in one update, in arrival order. The echoes arrive while nobody
  -- updates; on a busy machine a round may need a longer wait.
  local together = false
  for round = 1, 4 do
    rec.clear()
    for i = 2, 4 do net:sendMsg(chat(i)) end
    T.frame(25 * round * round)
    rec.update()
    T.wait("three echoes", function() return rec.count() >= 3 end, rec.update)
    T.eq(rec.text(), "{1:'hi','seq':2} {1:'hi','seq':3} {1:'hi','seq':4}", "three echoes in order")
    if rec.at[1] == rec.at[3] then
      together = true
      break
    end
  end
  T.eq(together, true, "three echoes in one update")

  -- A handler that sends from inside the callback: the next message leaves at once.
  rec.clear()
  local key = T.str("seq")
  rec.on = function(p)
    local seq = p:getMap():get(key):getInt()
    if seq < 10 then net:sendMsg(chat(seq + 1)) end
  end
  net:sendMsg(chat(5))
  T.wait("ping-pong chain", function() return rec.count() >= 6 end, rec.update)
  rec.on = nil
  T.eq(rec.texts[6], "{1:'hi','seq':10}", "chain end")

  -- The server closes after its second message: both echoes, then exactly one 4.
  rec.clear()
  net:connect("127.0.0.1", cfg.closing_port)
  T.wait("ready again", function() return rec.count() > 0 end, rec.update)
  net:sendMsg(chat(1))
  net:sendMsg(chat(2))
  T.wait("close event", function() return rec.count() >= 3 end, rec.update)
  for _ = 1, 50 do rec.update(); T.frame() end
  T.eq(rec.text(), "0 {1:'hi','seq':1} {1:'hi','seq':2} 4", "closed by the server")
  net:sendMsg(chat(3))  -- nothing to send on; nobody is told
  for _ = 1, 10 do rec.update(); T.frame() end
  T.eq(rec.count(), 4, "silence after the close")

  -- release() twice; afterwards update neither polls nor delivers, and the handler is gone.
  rec.clear()
  net:connect("127.0.0.1", cfg.echo_port)
  net:release()
  net:release()
  net:connect("127.0.0.1", cfg.dead_port)
  rec.update()
  T.eq(rec.count(), 0, "no handler after release")

  -- connect after release works once a handler is set again.
  rec = T.recorder(net)
  net:connect("127.0.0.1", cfg.echo_port)
  T.wait("ready after release", function() return rec.count() > 0 end, rec.update)
  T.eq(rec.text(), "0", "ready after release")
  net:sendMsg(chat(7))
  T.wait("echo after release", function() return rec.count() > 1 end, rec.update)

  -- close_connect: nothing more arrives.
  net:close_connect()
  net:sendMsg(chat(8))
  for _ = 1, 20 do rec.update(); T.frame() end
  T.eq(rec.count(), 2, "nothing after close_connect")

  -- init() clears the handler too: packets are then discarded.
  net:init()
  net:connect("127.0.0.1", cfg.dead_port)
  rec.update()
  T.eq(rec.count(), 2, "discarded without a handler")
  rec = T.recorder(net)
  net:connect("127.0.0.1", cfg.dead_port)
  rec.update()
  T.eq(rec.text(), "1", "delivered once a handler is set")
end)
