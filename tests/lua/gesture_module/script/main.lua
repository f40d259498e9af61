-- GeometricMgr from scripts: the six samples and hand-made strokes in engine coordinates,
-- the y flip, degenerate strokes, and the exact error texts.
local function check(cond, what)
  if not cond then error("check failed: " .. what, 2) end
end

local function failure(f, ...)
  local ok, err = pcall(f, ...)
  if ok then return nil end
  return tostring(err)
end

local H = 640  -- the design height, which is the window height in points
local samples = require("script.strokes")
local g = getGeometricMgr()
check(g ~= nil and rawequal(getGeometricMgr(), g), "one manager")
check(g:getRecognizeResultName() == "Unknown", "name before any recognition")
check(g:getRecognizeResultScore() == 0, "score before any recognition")

local function feed(points, flip)
  g:initGeometricRecognizer()
  for i = 1, #points, 2 do
    local y = points[i + 1]
    g:addPointToGeometric(Point:new(points[i], flip and H - y or y))
  end
  g:recognize()
  return g:getRecognizeResultName(), g:getRecognizeResultScore()
end

-- Each sample, given the way a finger would (y up), comes back as itself.
for _, s in ipairs(samples) do
  local name, score = feed(s.points, true)
  check(name == s.name, s.name .. " recognised as " .. name)
  check(score > 0.97 and score < 1, s.name .. " score " .. score)
end

-- Without the flip a V is upside down: a caret.
local v
for _, s in ipairs(samples) do if s.name == "V" then v = s.points end end
check(feed(v, false) == "Caret", "unflipped V reads as a caret")

-- A hand-made circle, counter-clockwise on screen, starting at its top.
local circle = {}
for i = 0, 60 do
  local a = math.pi / 2 + i / 60 * 2 * math.pi
  circle[#circle + 1] = 400 + 90 * math.cos(a)
  circle[#circle + 1] = 300 + 85 * math.sin(a)  -- engine frame, y up
end
local name, score = feed(circle, false)
check(name == "Circle" and score > 0.8, "hand-made circle: " .. name .. " " .. score)

-- A straight stroke cannot be scaled: Unknown with 1.
name, score = feed({ 10, 100, 200, 100, 400, 100 }, false)
check(name == "Unknown" and score == 1, "straight stroke: " .. name .. " " .. score)

-- Fewer than two points: Unknown with 0; the points are cleared by every recognize().
name, score = feed({ 5, 5 }, false)
check(name == "Unknown" and score == 0, "one point")
g:recognize()
check(g:getRecognizeResultName() == "Unknown" and g:getRecognizeResultScore() == 0, "nothing left to recognise")
g:addPointToGeometric(Point:new(1, 2))
g:recognize()
check(g:getRecognizeResultScore() == 0, "a single point again")

-- nil passes the point check and is ignored.
g:initGeometricRecognizer()
g:addPointToGeometric(nil)
g:addPointToGeometric(Point:new(3, 4))
g:recognize()
check(g:getRecognizeResultName() == "Unknown" and g:getRecognizeResultScore() == 0, "nil point ignored")

-- initGeometricRecognizer keeps the last result.
feed(circle, false)
g:initGeometricRecognizer()
check(g:getRecognizeResultName() == "Circle", "result kept by initGeometricRecognizer")

-- Argument errors and null objects.
local function argError(f, fname, ...)
  local err = failure(f, ...)
  local head = "error in function '" .. fname .. "'."
  check(err and err:sub(1, #head) == head, fname .. " argument error, got: " .. tostring(err))
  return err
end
local err = argError(g.addPointToGeometric, "addPointToGeometric", g, 5)
check(err:find("'Point' expected", 1, true), "point type named: " .. err)
argError(g.addPointToGeometric, "addPointToGeometric", g, {})
argError(g.addPointToGeometric, "addPointToGeometric", g, Point:new(1, 1), 2)
argError(g.addPointToGeometric, "addPointToGeometric", g)
for _, f in ipairs({ "initGeometricRecognizer", "recognize", "getRecognizeResultName", "getRecognizeResultScore" }) do
  argError(g[f], f, g, 1)
  argError(g[f], f, Point:new(1, 1))
  check(failure(GeometricMgr[f], nil) == "invalid 'self' in function '" .. f .. "'", f .. " null self")
end
check(failure(GeometricMgr.addPointToGeometric, nil, Point:new(1, 1)) ==
      "invalid 'self' in function 'addPointToGeometric'", "addPointToGeometric null self")
argError(getGeometricMgr, "getGeometricMgr", 1)
argError(g.saveStroke, "saveStroke", g)
argError(g.saveStroke, "saveStroke", g, {})
argError(g.saveStroke, "saveStroke", g, "a.txt", 1)
check(failure(GeometricMgr.saveStroke, nil, "a.txt") == "invalid 'self' in function 'saveStroke'", "saveStroke null self")
check(g:saveStroke("") == false and g:saveStroke("a\0b") == false, "unusable names refused")

host.exit(0)
