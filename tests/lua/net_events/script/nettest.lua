-- Helpers of the libnet cases: a test body run as a coroutine, one step per frame, with
-- checks, waits counted in frames, and a recorder for the network handler.
local T = {}

-- Runs body(); it may call T.frame() / T.wait() to let frames pass. Ends the run with 0
-- when body returns, with 1 (and the message) when a check fails.
function T.run(body)
  local co = coroutine.create(body)
  local id
  id = host.schedule(function()
    local ok, err = coroutine.resume(co)
    if not ok then
      print("FAILED: " .. tostring(err))
      print(debug.traceback(co))
      host.unschedule(id)
      host.exit(1)
    elseif coroutine.status(co) == "dead" then
      host.unschedule(id)
      host.exit(0)
    end
  end)
end

function T.frame(n)
  for _ = 1, n or 1 do coroutine.yield() end
end

-- Lets frames pass (calling each() every frame) until cond() holds.
function T.wait(what, cond, each, frames)
  for _ = 1, frames or 3000 do
    if each then each() end
    if cond() then return end
    coroutine.yield()
  end
  error("timed out waiting for " .. what, 2)
end

function T.eq(got, want, what)
  if got ~= want then
    error(string.format("%s: want %s, got %s", what or "value", tostring(want), tostring(got)), 2)
  end
end

-- The error text of a call that has to fail.
function T.fails(fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("call did not fail", 2) end
  return tostring(err)
end

-- A packet as text: numbers as %d or %.2f, strings quoted, containers in brackets.
function T.show(p)
  local t = p:getType()
  if t == PD_TYPE_INT then return string.format("%d", p:getInt()) end
  if t == PD_TYPE_FLOAT then return string.format("%.2f", p:getFloat()) end
  if t == PD_TYPE_STRING then return "'" .. p:getString() .. "'" end
  if t == PD_TYPE_LIST then
    local l, parts = p:getList(), {}
    for i = 0, l:size() - 1 do parts[#parts + 1] = T.show(l:getData(i)) end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  if t == PD_TYPE_MAP then
    local m, parts = p:getMap(), {}
    local on = m:first()
    while on do
      parts[#parts + 1] = T.show(m:getKey()) .. ":" .. T.show(m:getData())
      on = m:nextLua()
    end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return "nil"
end

-- Packet builders.
function T.int(v) local p = PacketData(); p:setInt(v); return p end
function T.float(v) local p = PacketData(); p:setFloat(v); return p end
function T.str(v) local p = PacketData(); p:setString(v); return p end
-- A map packet from {key, value, key, value, ...}; keys and values are Lua numbers
-- (integers), strings or packets.
function T.map(pairs_)
  local p = PacketData()
  local m = p:setMap()
  for i = 1, #pairs_, 2 do m:insert(T.wrap(pairs_[i]), T.wrap(pairs_[i + 1])) end
  return p
end
function T.list(items)
  local p = PacketData()
  local l = p:setList()
  for _, v in ipairs(items) do l:insert(T.wrap(v)) end
  return p
end
function T.wrap(v)
  if type(v) == "number" then return T.int(v) end
  if type(v) == "string" then return T.str(v) end
  return v
end

-- Sets the manager's handler to one that keeps every packet and its text; rec.updates
-- counts T.update() calls, so rec.at[i] tells in which update packet i arrived.
function T.recorder(net)
  local rec = {packets = {}, texts = {}, at = {}, updates = 0}
  function rec.handler(p)
    rec.packets[#rec.packets + 1] = p
    rec.texts[#rec.texts + 1] = T.show(p)
    rec.at[#rec.at + 1] = rec.updates
    if rec.on then rec.on(p) end
  end
  function rec.update()
    rec.updates = rec.updates + 1
    net:update()
  end
  function rec.clear()
    rec.packets, rec.texts, rec.at = {}, {}, {}
  end
  function rec.text() return table.concat(rec.texts, " ") end
  function rec.count() return #rec.texts end
  net:setLuaHandle(rec.handler)
  return rec
end

return T
