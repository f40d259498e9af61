-- A JVM whose class path lacks com.util.LuaInterface: every call is false, none throws,
-- and the VM stays usable (the missing class is reported and cleared each time).
local cc = getCCInterface()
for i = 1, 3 do
  assert(cc:callJavaFunction("ret0", tostring(i)) == false)
end
cc:setEventHandle(function() error("never called") end)
assert(cc:callJavaFunction("echo") == false)
print("java_noclass: all checks passed")
host.exit(0)
