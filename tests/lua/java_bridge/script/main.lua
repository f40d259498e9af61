-- The bridge on a real JVM: calls into com.util.LuaInterface (tests/java) and callbacks.
local cc = getCCInterface()
assert(cc == getCCInterface(), "one object")

local got = {}
local function record(a, n, b)
  got[#got + 1] = {a, n, b}
end
local function take()
  local g = got
  got = {}
  return g
end
local function same(list, want, what)
  assert(#list == #want, what .. ": " .. #list .. " callbacks, want " .. #want)
  for i, w in ipairs(want) do
    for k = 1, 3 do
      assert(list[i][k] == w[k], string.format("%s: callback %d value %d is %q, want %q", what, i, k,
        tostring(list[i][k]), tostring(w[k])))
    end
    assert(type(list[i][2]) == "number", what .. ": the integer arrives as a number")
  end
end

-- Before setEventHandle: no handle, and a callback reaches nothing.
assert(cc:getEventHandle() == 0)
assert(cc:callJavaFunction("callback", "a", "7", "b", "") == true)
assert(#take() == 0)

-- Results: 0 is true, anything else false; a missing method is false.
assert(cc:callJavaFunction("ret0") == true)
assert(cc:callJavaFunction("ret1") == false)
assert(cc:callJavaFunction("retMinus1") == false)
assert(cc:callJavaFunction("noSuchMethod", "x") == false)
assert(cc:callJavaFunction("wrongSignature") == false)
assert(cc:callJavaFunction(12345) == false, "a number names the method in its text form")

cc:setEventHandle(record)
local h = cc:getEventHandle()
assert(type(h) == "number" and h > 0, "handler id")

-- Only a method name: five empty strings, in order.
assert(cc:callJavaFunction("echo"))
same(take(), {{"", 1, "arg"}, {"", 2, "arg"}, {"", 3, "arg"}, {"", 4, "arg"}, {"", 5, "arg"}}, "no arguments")

-- Strings and numbers in their text form; nil and other values become empty strings.
assert(cc:callJavaFunction("echo", "s", 12, 1.5, nil, true))
same(take(), {{"s", 1, "arg"}, {"12", 2, "arg"}, {"1.5", 3, "arg"}, {"", 4, "arg"}, {"", 5, "arg"}}, "mixed")
assert(cc:callJavaFunction("echo", {}, function() end, -0.25, 1e20, false))
same(take(), {{"", 1, "arg"}, {"", 2, "arg"}, {"-0.25", 3, "arg"}, {"1e+20", 4, "arg"}, {"", 5, "arg"}}, "others")
assert(cc:callJavaFunction("echo", "only", "two"))
same(take(), {{"only", 1, "arg"}, {"two", 2, "arg"}, {"", 3, "arg"}, {"", 4, "arg"}, {"", 5, "arg"}}, "short")

-- A callback made synchronously inside the Java method, answered by a nested call.
local order = {}
cc:setEventHandle(function(a, n, b)
  order[#order + 1] = a .. "|" .. n .. "|" .. b
  assert(cc:callJavaFunction("reply", "answer:" .. a))
end)
assert(cc:getEventHandle() > h, "a new registration replaces the handle")
assert(cc:callJavaFunction("callback", "a", "7", "b", "answer:a") == true)
assert(#order == 1 and order[1] == "a|7|b", "callback order: " .. tostring(order[1]))
assert(cc:callJavaFunction("callback", "x", "-3", "y", "answer:x") == true)
assert(order[2] == "x|-3|y")

cc:setEventHandle(record)
-- Null strings from Java arrive as "".
assert(cc:callJavaFunction("nullStrings"))
same(take(), {{"", 3, ""}, {"left", 4, ""}}, "null strings")

-- Strings made in Java: astral characters, lone surrogates, an embedded zero.
assert(cc:callJavaFunction("javaStrings"))
same(take(), {{"astral", 1, "\240\159\152\128\195\169\228\184\173"},
              {"lone", 2, "a\239\191\189b\239\191\189c"},
              {"nul", 3, "x\0y"}}, "java strings")

-- Whatever the Java method throws: false, and the next call works.
assert(cc:callJavaFunction("throwing", "boom") == false)
assert(cc:callJavaFunction("ret0") == true)

-- A callback from another Java thread never enters the script state.
assert(cc:callJavaFunction("otherThread"))
assert(#take() == 0)

-- Java's own output and uncaught exceptions go to the log (run.py looks for them).
assert(cc:callJavaFunction("uncaught", "caf\195\169") == true)

-- A nil method name never reaches Java (ret0 counts its calls: two so far).
assert(cc:callJavaFunction(nil) == false)
assert(cc:callJavaFunction(nil, "a") == false)
assert(cc:callJavaFunction("calls", "2") == true, "ret0 was called twice")

print("java_bridge: all checks passed")
host.exit(0)
