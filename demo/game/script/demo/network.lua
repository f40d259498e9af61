-- Chapter: network (libnet). A conversation with the local game server that demo/run.sh
-- started (compressed and encrypted streams): connect, the greeting, a message with every
-- kind of value and its echo, a few timed round trips, and the server closing.
local M = { title = "Network: talking to the game server (libnet)", timeout = 20 }

local ROUND_TRIPS = 3  -- demo/run.sh has the server close after 1 + ROUND_TRIPS messages

local function isArray(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n > 0 and n == #t
end

-- A packet from a plain Lua value: integers, other numbers (floats), strings, and tables
-- (a sequence 1..n becomes a list, any other table a map).
local function pack(v)
  local p = PacketData()
  if type(v) == "number" then
    if v == math.floor(v) then p:setInt(v) else p:setFloat(v) end
  elseif type(v) == "string" then
    p:setString(v)
  elseif type(v) == "table" then
    if isArray(v) then
      local l = p:setList()
      for _, item in ipairs(v) do l:insert(pack(item)) end
    else
      local m = p:setMap()
      for k, item in pairs(v) do m:insert(pack(k), pack(item)) end
    end
  end
  return p
end

-- A packet as text, maps in key order.
local function show(p)
  local t = p:getType()
  if t == PD_TYPE_INT then return tostring(p:getInt()) end
  if t == PD_TYPE_FLOAT then return string.format("%.2f", p:getFloat()) end
  if t == PD_TYPE_STRING then return string.format("%q", p:getString()) end
  if t == PD_TYPE_LIST then
    local l, parts = p:getList(), {}
    for i = 0, l:size() - 1 do parts[#parts + 1] = show(l:getData(i)) end
    return "[" .. table.concat(parts, ", ") .. "]"
  end
  if t == PD_TYPE_MAP then
    local m, parts = p:getMap(), {}
    local on = m:first()
    while on do
      parts[#parts + 1] = show(m:getKey()) .. ": " .. show(m:getData())
      on = m:nextLua()
    end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return "nil"
end

local EVENTS = { [0] = "ready", [1] = "could not connect", [4] = "closed by the server", [8] = "socket error" }

function M.start(ctx)
  local server = ctx.config.gameServer
  M.done = false
  if not server then
    ctx.say("no game server in this run (demo/run.sh starts one); skipped")
    M.done = true
    return
  end
  M.ctx, M.net, M.inbox, M.phase = ctx, getNetMgr(), {}, "connecting"
  M.net:setLuaHandle(function(packet) M.inbox[#M.inbox + 1] = packet end)
  ctx.say("connect to %s:%d", server.host, server.port)
  M.net:connect(server.host, server.port)
end

-- A wall clock in seconds: the monotonic clock through LuaJIT's FFI, or the processor clock
-- (wall time only while this thread alone keeps the process busy) without it.
local now = os.clock
do
  local ok, ffi = pcall(require, "ffi")
  if ok then
    pcall(ffi.cdef, "typedef struct { long s, ns; } demo_net_ts; int clock_gettime(int, demo_net_ts*);")
    local ts = ffi.new("demo_net_ts")
    local CLOCK_MONOTONIC = 1
    now = function()
      ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
      return tonumber(ts.s) + tonumber(ts.ns) * 1e-9
    end
  end
end

-- Takes the echo of ping seq out of the inbox; false while it has not arrived.
local function takeEcho(seq)
  local key = pack("ping")
  for i, p in ipairs(M.inbox) do
    if p:getType() == PD_TYPE_MAP and p:getMap():get(key):getInt() == seq then
      table.remove(M.inbox, i)
      return true
    end
  end
  return false
end

-- Sends one ping and polls until its echo is back: the round trip in milliseconds, or nil
-- after two seconds.
local function timedRoundTrip(seq)
  local net = M.net
  local t0 = now()
  net:sendMsg(pack({ ping = seq }))
  repeat
    if now() - t0 > 2 then return nil end
    net:update()
  until takeEcho(seq)
  return (now() - t0) * 1000
end

function M.step(ctx)
  if M.done then return true end
  local net, inbox = M.net, M.inbox
  net:update()
  while #inbox > 0 do
    local packet = table.remove(inbox, 1)
    if packet:getType() == PD_TYPE_INT then
      local code = packet:getInt()
      ctx.say("event %d: %s", code, EVENTS[code] or "?")
      if code == 0 then
        local message = pack({
          [1] = 42, [2] = "two", name = "Aldric", speed = 3.75,
          pos = { 1.5, -2.25, { "nested", 7 } }, note = "hello, server",
        })
        ctx.say("send %s", show(message))
        net:sendMsg(message)
        M.phase = "echo"
      elseif code == 4 or code == 8 then
        if M.phase ~= "timed" then ctx.fail("the connection ended early (event " .. code .. ")") end
        net:close_connect()
        M.done = true
        return true
      else
        ctx.fail("could not connect to the game server")
        M.done = true
        return true
      end
    elseif M.phase == "echo" and packet:getMap():get(pack("name")):getType() == PD_TYPE_STRING then
      ctx.say("got  %s", show(packet))
      local times = {}
      for seq = 1, ROUND_TRIPS do
        local ms = timedRoundTrip(seq)
        if not ms then
          ctx.fail("no echo within two seconds")
          break
        end
        times[#times + 1] = string.format("%.3f", ms)
      end
      ctx.say("round trips (send, then update() until the echo is there): %s ms", table.concat(times, ", "))
      M.phase = "timed"  -- the server closes after the last of them
    else
      ctx.say("got  %s", show(packet))  -- the server's greeting
    end
  end
  return false
end

return M
