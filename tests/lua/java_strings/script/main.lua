-- Script bytes into Java and back: printed as hex for run.py, which checks them against
-- Python's UTF-8 decoder (ill-formed input replaced by U+FFFD).
local cases = {
  "plain ascii",
  "caf\195\169 \228\184\173\230\150\135",             -- two- and three-byte sequences
  "\240\159\152\128 \240\144\128\128 \244\143\191\191", -- four-byte sequences
  "nul\0inside",
  "\255\254",                                           -- never valid
  "\192\128 \193\191",                                  -- overlong two-byte
  "\224\128\128 \240\128\128\128",                      -- overlong three- and four-byte
  "\237\160\128\237\176\128",                           -- encoded surrogates (CESU)
  "\244\144\128\128",                                   -- above U+10FFFF
  "cut \228\184",                                       -- truncated at the end
  "cut \240\159\152 mid",                               -- truncated in the middle
  "\128\191 lone continuation bytes",
  "\248\136\128\128\128 five-byte form",
  "mixed \195 \195\169 \226\130 \226\130\172",
  "",
}

local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local back = {}
local cc = getCCInterface()
cc:setEventHandle(function(id, n, text)
  back[id] = text
end)
for i, s in ipairs(cases) do
  local id = tostring(i)
  print("case " .. id .. " " .. hex(s))
  assert(cc:callJavaFunction("codepoints", id, s) == true)
  assert(back[id], "no callback for case " .. id)
  print("back " .. id .. " " .. hex(back[id]))
end
print("java_strings: done")
host.exit(0)
