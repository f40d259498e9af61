-- Chapter: gesture recognition (GeometricMgr). Feeds the six sample strokes and one drawn
-- by hand, one stroke per frame, as engine points (y up), and prints what was recognised.
local M = { title = "Gesture recognition: GeometricMgr" }

local samples = require("script.demo.strokes")
local HEIGHT = 640  -- the design height: window points, y up
local strokes, i

-- A circle drawn by hand: counter-clockwise from its top, a little wobbly, not quite closed.
local function handDrawnCircle()
  local pts, seed = {}, 7
  local function wobble()
    seed = (seed * 1103515245 + 12345) % 2147483648
    return (seed / 2147483648 - 0.5) * 6
  end
  for k = 0, 41 do
    local a = math.pi / 2 + k / 40 * 2 * math.pi
    pts[#pts + 1] = 560 + 120 * math.cos(a) + wobble()
    pts[#pts + 1] = 330 + 105 * math.sin(a) + wobble()
  end
  return pts
end

function M.start(ctx)
  strokes = {}
  for _, s in ipairs(samples) do
    local pts = {}
    for k = 1, #s.points, 2 do
      pts[#pts + 1] = s.points[k]
      pts[#pts + 1] = HEIGHT - s.points[k + 1]  -- the samples are stored y down
    end
    strokes[#strokes + 1] = { label = "sample " .. s.name, expect = s.name, points = pts }
  end
  strokes[#strokes + 1] = { label = "hand-drawn circle", expect = "Circle", points = handDrawnCircle() }
  strokes[#strokes + 1] = { label = "a straight line", expect = "Unknown", points = { 100, 300, 300, 300, 500, 300 } }
  strokes[#strokes + 1] = { label = "a single touch", expect = "Unknown", points = { 200, 200 } }
  i = 0
end

function M.step(ctx)
  i = i + 1
  local s = strokes[i]
  if not s then return true end
  local g = getGeometricMgr()
  g:initGeometricRecognizer()
  for k = 1, #s.points, 2 do g:addPointToGeometric(Point:new(s.points[k], s.points[k + 1])) end
  g:recognize()
  local name, score = g:getRecognizeResultName(), g:getRecognizeResultScore()
  ctx.say("%-20s %3d points -> %-10s score %.3f", s.label, #s.points / 2, name, score)
  if name ~= s.expect then ctx.fail(s.label .. " recognised as " .. name) end
  return false
end

return M
