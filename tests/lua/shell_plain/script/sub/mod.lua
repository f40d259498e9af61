local M = {}
function M.hello() return "hello from a plain file" end
return M
