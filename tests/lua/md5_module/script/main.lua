-- MD5:get from scripts: the RFC 1321 suite, zero bytes, numbers, nil, and the error texts.
local function check(cond, what)
  if not cond then error("check failed: " .. what, 2) end
end

local rfc = {
  { "", "d41d8cd98f00b204e9800998ecf8427e" },
  { "a", "0cc175b9c0f1b6a831c399e269772661" },
  { "abc", "900150983cd24fb0d6963f7d28e17f72" },
  { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
  { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
  { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f" },
  { string.rep("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a" },
}
for _, v in ipairs(rfc) do
  local d = MD5:get(v[1])
  check(d == v[2], "digest of '" .. v[1] .. "': " .. d)
  check(not d:find("[^0-9a-f]"), "lowercase hexadecimal")
end

check(MD5:get("abc\0def") == MD5:get("abc"), "the text ends at its zero byte")
check(MD5:get("\0abc") == rfc[1][2], "a leading zero byte leaves the empty text")
check(MD5:get(123) == "202cb962ac59075b964b07152d234b70", "a number in its text form")
check(MD5:get(1.5) == MD5:get("1.5"), "a fraction in its text form")
check(MD5:get(nil) == rfc[1][2], "nil is the empty text")
local s = string.rep("x", 100000)
check(MD5:get(s) == MD5:get(s), "long text, twice the same")

local function argError(...)
  local ok, err = pcall(MD5.get, ...)
  local head = "error in function 'get'."
  check(not ok and tostring(err):sub(1, #head) == head, "argument error, got: " .. tostring(err))
end
argError("abc")            -- called with a dot: the text is not the class table
argError(MD5, {})
argError(MD5, true)
argError(MD5, "a", "b")
argError(MD5)
argError(Point:new(1, 2), "a")

host.exit(0)
