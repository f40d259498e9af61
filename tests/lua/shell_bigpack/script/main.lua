-- Boots from a pack holding a 512 MiB entry; the module stored behind it loads.
local after = require("data.after")
assert(after == "behind the big entry", tostring(after))
host.schedule(function()
  if host.frame() >= 2 then host.exit(0) end
end)
