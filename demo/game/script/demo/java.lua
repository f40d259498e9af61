-- Chapter: the Java bridge (CCInterface). The script calls static methods of the app's
-- com.util.LuaInterface (demo/java/, on game-host's JVM) and Java answers through a callback.
local M = { title = "Java bridge: CCInterface" }

function M.start(ctx)
  local cc = getCCInterface()
  local answers = {}
  cc:setEventHandle(function(what, n, text)
    answers[#answers + 1] = what
    ctx.say("  Java calls back: %s, %d, %q", what, n, text)
  end)

  local function call(name, ...)
    local shown = {}
    for i, v in ipairs({ ... }) do shown[i] = type(v) == "string" and string.format("%q", v) or tostring(v) end
    ctx.say("script calls %s(%s)", name, table.concat(shown, ", "))
    local r = cc:callJavaFunction(name, ...)
    ctx.say("  callJavaFunction returned %s", tostring(r))
    return r
  end

  if not call("hello", "Ann", 3) then
    if ctx.config.javaClasses then
      ctx.fail("the demo's Java class did not answer (see the log)")
    else
      ctx.say("no Java side here (game-host --no-jvm, or no JDK): every call is false")
    end
    return
  end
  call("platformInfo")
  call("reverse", "d\195\169mo \240\159\142\174")
  -- A method the class does not have: false, never an error (the engine's log line says why).
  call("noSuchMethod")
  if #answers ~= 3 then ctx.fail("expected 3 callbacks from Java, got " .. #answers) end
end

function M.step()
  return true
end

return M
