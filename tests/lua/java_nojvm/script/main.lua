-- The whole CCInterface module without a Java VM: every call is false, nothing crashes;
-- and the argument rules with their exact error texts (they come before any Java).
local cc = getCCInterface()
assert(cc and cc == getCCInterface())
assert(cc:getEventHandle() == 0)
for _, args in ipairs({{"ret0"}, {"ret0", "a", "b", "c", "d", "e"}, {12}, {nil}, {"x", {}, true, nil, 1.5}}) do
  assert(cc:callJavaFunction(unpack(args, 1, 6)) == false)
end
cc:setEventHandle(function() error("never called") end)
assert(cc:getEventHandle() > 0)
assert(cc:callJavaFunction("echo", "a") == false)

local function fails(want, f, ...)
  local ok, msg = pcall(f, ...)
  assert(not ok, "no error, want: " .. want)
  assert(msg == want, string.format("error text %q, want %q", tostring(msg), want))
end
local function argError(func, n, given, expected)
  return string.format("error in function '%s'.\n     argument #%d is '%s'; '%s' expected.\n", func, n, given, expected)
end
local fn = function() end
fails(argError("callJavaFunction", 8, "string", "[no object]"), cc.callJavaFunction, cc, "m", 1, 2, 3, 4, 5, "8th")
fails(argError("callJavaFunction", 2, "[no object]", "string"), cc.callJavaFunction, cc)
fails(argError("callJavaFunction", 2, "table", "string"), cc.callJavaFunction, cc, {})
fails(argError("callJavaFunction", 2, "boolean", "string"), cc.callJavaFunction, cc, true, "a")
fails(argError("callJavaFunction", 1, "table", "CCInterface"), cc.callJavaFunction, {}, "m")
fails("invalid 'self' in function 'callJavaFunction'", cc.callJavaFunction, nil, "m")
fails(argError("setEventHandle", 2, "string", "LUA_FUNCTION"), cc.setEventHandle, cc, "f")
fails(argError("setEventHandle", 2, "[no object]", "LUA_FUNCTION"), cc.setEventHandle, cc)
fails(argError("setEventHandle", 3, "number", "[no object]"), cc.setEventHandle, cc, fn, 1)
fails(argError("setEventHandle", 1, "number", "CCInterface"), cc.setEventHandle, 5, fn)
fails("invalid 'self' in function 'setEventHandle'", cc.setEventHandle, nil, fn)
fails(argError("getEventHandle", 2, "number", "[no object]"), cc.getEventHandle, cc, 1)
fails(argError("getEventHandle", 1, "string", "CCInterface"), cc.getEventHandle, "x")
fails("invalid 'self' in function 'getEventHandle'", cc.getEventHandle, nil)
fails(argError("getCCInterface", 1, "number", "[no object]"), getCCInterface, 1)
-- Seven arguments are fine, the method name may be a number.
assert(cc:callJavaFunction(1, 2, 3, 4, 5, 6) == false)
print("java_nojvm: all checks passed")
host.exit(0)
