-- NetMgr against a raw server that sends exactly the bytes of each step.
local T = require("script.nettest")
local cfg = require("script.net_config")

local net = getNetMgr()
local function step(n) net:sendMsg(T.map({"step", n})) end

T.run(function()
  local rec = T.recorder(net)
  local function quiet(what, frames)
    local before = rec.count()
    for _ = 1, frames do rec.update(); T.frame() end
    T.eq(rec.count(), before, what)
  end

  -- The server's handshake in two pieces: one ready event.
  net:connect("127.0.0.1", cfg.port)
  T.wait("ready", function() return rec.count() > 0 end, rec.update)
  T.eq(rec.text(), "0", "ready once")

  -- Two messages and a sync probe in one segment: both in one update, in order; the
  -- string is cut at its zero byte, the empty list is there, empty.
  rec.clear()
  step(1)
  T.wait("two messages", function() return rec.count() >= 2 end, rec.update)
  T.eq(rec.text(), "{'seq':1} {5:1.50,'l':[],'s':'ab','seq':2}", "both messages")
  T.eq(rec.at[1], rec.at[2], "delivered in one update")

  -- A message cut in two arrives once, whole.
  rec.clear()
  step(2)
  T.wait("the cut message", function() return rec.count() >= 1 end, rec.update)
  quiet("nothing else", 20)
  T.eq(rec.text(), "{'seq':3,'text':'split in two'}", "joined message")

  -- Malformed bytes: the client logs the codec error and goes silent; the server's
  -- close that follows is not reported either.
  rec.clear()
  step(3)
  quiet("silence after malformed bytes", 250)

  -- A new connection; the server sends one message and closes: the message, then one 4.
  net:connect("127.0.0.1", cfg.port)
  T.wait("ready on the second connection", function() return rec.count() > 0 end, rec.update)
  step(4)
  T.wait("message and close", function() return rec.count() >= 3 end, rec.update)
  quiet("one close event", 30)
  T.eq(rec.text(), "0 {'seq':4} 4", "second connection")

  -- Eleven levels of nesting are refused by the reader (no packet); ten arrive whole.
  rec.clear()
  net:connect("127.0.0.1", cfg.port)
  T.wait("third connection", function() return rec.count() > 0 end, rec.update)
  step(5)
  quiet("too deep", 200)
  net:connect("127.0.0.1", cfg.port)
  T.wait("fourth connection", function() return rec.count() > 1 end, rec.update)
  step(6)
  T.wait("ten levels", function() return rec.count() > 2 end, rec.update)
  T.eq(rec.texts[3], "[1,[2,[3,[4,[5,[6,[7,[8,[9,[10]]]]]]]]]]", "ten levels deep")
  step(7)
  for _ = 1, 5 do rec.update(); T.frame() end
  net:close_connect()
end)
