-- Chapter: digests (md5).
local M = { title = "Digests: md5" }

function M.start(ctx)
  local texts = { "", "abc", "The quick brown fox jumps over the lazy dog", 12345 }
  for _, t in ipairs(texts) do
    ctx.say("MD5:get(%-47s) = %s", type(t) == "string" and string.format("%q", t) or tostring(t), MD5:get(t))
  end
  local row = getCsvFile("data/items.csv"):getCsvLine(302)
  ctx.say("digest of a table cell (%s): %s", row:at("name"), MD5:get(row:at("description")))
  ctx.say("text up to its zero byte: MD5:get(\"abc\\0def\") == MD5:get(\"abc\"): %s",
          tostring(MD5:get("abc\0def") == MD5:get("abc")))
  if MD5:get("abc") ~= "900150983cd24fb0d6963f7d28e17f72" then ctx.fail("digest of abc") end
end

function M.step()
  return true
end

return M
