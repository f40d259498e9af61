-- Scripts as plain packaged assets (no pack), modules required from subdirectories.
local sub = require("script.sub.mod")
assert(sub.hello() == "hello from a plain file")
-- The writable directory and assets directory the runner was given.
assert(host.writable():sub(-1) == "/", "writable ends in /")
assert(host.assets():sub(1, 1) == "/", "assets is absolute")
local ok, err = pcall(dofile, "does-not-matter")  -- standard libraries are open
assert(not ok)
assert(type(string.format) == "function" and type(io.open) == "function" and jit ~= nil)
host.schedule(function() host.exit(0) end)
