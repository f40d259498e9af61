#!/usr/bin/env python3
"""gesture-view: the SVG read back against the sample strokes in the source, and a stroke
saved by a game under game-host read back into the same score."""
import math
import struct
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
SRC = sys.argv[2] if len(sys.argv) > 2 else "."
NS = {"s": "http://www.w3.org/2000/svg"}
NAMES = ["Caret", "CheckMark", "Circle", "Rectangle", "Triangle", "V"]
ARRAYS = {"Caret": "kCaret", "CheckMark": "kCheckMark", "Circle": "kCircle", "Rectangle": "kRectangle",
          "Triangle": "kTriangle", "V": "kV"}
# First point, last point and number of points of each sample as the recogniser's notes give them.
FACTS = {"Caret": ((79, 245), (182, 257), 54), "CheckMark": ((91, 185), (173, 118), 49),
         "Circle": ((127, 141), (126, 139), 44), "Rectangle": ((78, 149), (76, 133), 82),
         "Triangle": ((137, 139), (136, 148), 66), "V": ((89, 164), (166, 146), 47)}


def read(path):
    with open(path) as f:
        return f.read()


def samples_from_source():
    text = read(os.path.join(SRC, "game/gesture/SampleGestures.cpp"))
    out = {}
    for name, arr in ARRAYS.items():
        body = re.search(r"const Xy %s\[\] = \{(.*?)\n\};" % arr, text, re.S).group(1)
        out[name] = [(int(x), int(y)) for x, y in re.findall(r"\{(-?\d+), (-?\d+)\}", body)]
    return out


def run(*args, **kw):
    return subprocess.run([os.path.join(BIN, "gesture-view")] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=30, **kw)


def points(attr):
    return [tuple(float(v) for v in p.split(",")) for p in attr.split()]


def stroke_groups(root, cls):
    return root.findall(".//s:g[@class='%s']" % cls, NS)


def check_arrows(test, group, path):
    """Every arrow lies on the segment it names and points along it, in drawing order."""
    arrows = group.findall("s:polygon[@class='arrow']", NS)
    test.assertGreaterEqual(len(arrows), 3)
    last = -1
    for a in arrows:
        seg = int(a.get("data-segment"))
        test.assertGreater(seg, last, "arrows follow the drawing order")
        last = seg
        tip, b1, b2 = points(a.get("points"))
        base = ((b1[0] + b2[0]) / 2, (b1[1] + b2[1]) / 2)
        mid = ((tip[0] + base[0]) / 2, (tip[1] + base[1]) / 2)
        (x0, y0), (x1, y1) = path[seg], path[seg + 1]
        sx, sy = x1 - x0, y1 - y0
        ax, ay = tip[0] - base[0], tip[1] - base[1]
        cos = (ax * sx + ay * sy) / (math.hypot(ax, ay) * math.hypot(sx, sy))
        test.assertGreater(cos, 0.9999, "arrow on segment %d points along it" % seg)
        # the arrow's middle is on the segment
        t = ((mid[0] - x0) * sx + (mid[1] - y0) * sy) / (sx * sx + sy * sy)
        test.assertTrue(-1e-9 <= t <= 1 + 1e-9, t)
        cross = abs((mid[0] - x0) * sy - (mid[1] - y0) * sx) / math.hypot(sx, sy)
        test.assertLess(cross, 1e-6)


class Templates(unittest.TestCase):
    def test_picture_matches_the_template_data(self):
        r = run("templates")
        self.assertEqual(r.returncode, 0, r.stderr)
        root = ET.fromstring(r.stdout)
        data = samples_from_source()
        groups = root.findall(".//s:g[@class='template']", NS)
        self.assertEqual([g.get("data-name") for g in groups], NAMES)
        for g in groups:
            name = g.get("data-name")
            with self.subTest(template=name):
                self.assertEqual(g.find("s:text[@class='name']", NS).text, name)
                (sample,) = stroke_groups(g, "sample")
                path = points(sample.find("s:polyline", NS).get("points"))
                self.assertEqual(path, [(float(x), float(y)) for x, y in data[name]])
                first, last, count = FACTS[name]
                self.assertEqual((len(path), path[0], path[-1]), (count, first, last))
                start = sample.find("s:circle[@class='start']", NS)
                self.assertEqual((float(start.get("cx")), float(start.get("cy"))), first)
                check_arrows(self, sample, path)

    def test_docs_picture_is_the_tools_output(self):
        r = run("templates")
        self.assertEqual(read(os.path.join(SRC, "docs/gestures.svg")), r.stdout, "regenerate: gesture-view templates -o docs/gestures.svg")

    def test_output_file_and_usage(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "t.svg")
            r = run("templates", "-o", out)
            self.assertEqual((r.returncode, r.stdout), (0, ""))
            self.assertEqual(read(out), run("templates").stdout)
            r = run("templates", "-o", os.path.join(d, "no", "such", "t.svg"))
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot write", r.stderr)
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("gesture-view stroke STROKE-FILE", r.stdout)
        for args, text in [([], "say what to draw"), (["stroke"], "needs a stroke file"), (["draw"], "unknown command"),
                           (["templates", "-x"], "unknown option"), (["templates", "-o"], "-o needs")]:
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(text, r.stderr, args)


def stroke_file(d, pts, name="s.txt"):
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write("# by hand\n\n" + "".join("%r %r\n" % p for p in pts))
    return path


def circle(clockwise, n=61):
    """A circle on screen (y down) from its top; counter-clockwise is the template's way."""
    sign = 1 if clockwise else -1
    return [(400 + 90 * math.cos(-math.pi / 2 + sign * i / (n - 1) * 2 * math.pi),
             300 + 85 * math.sin(-math.pi / 2 + sign * i / (n - 1) * 2 * math.pi)) for i in range(n)]


def scores(root):
    return {t.get("data-name"): float(t.get("data-score")) for t in root.findall(".//s:text[@class='score']", NS)}


class Strokes(unittest.TestCase):
    def test_direction_decides(self):
        with tempfile.TemporaryDirectory() as d:
            results = {}
            for cw in (False, True):
                r = run("stroke", stroke_file(d, circle(cw)))
                self.assertEqual(r.returncode, 0, r.stderr)
                root = ET.fromstring(r.stdout)
                res = root.find(".//s:text[@class='result']", NS)
                sc = scores(root)
                self.assertEqual(list(sc), NAMES)
                # the headline is the best of the table, and the table's best is the picture's template
                best = max(NAMES, key=lambda n: sc[n])
                self.assertEqual(res.get("data-name"), best)
                self.assertEqual(float(res.get("data-score")), sc[best])
                (tmpl,) = stroke_groups(root, "template")
                self.assertEqual(len(points(tmpl.find("s:polyline", NS).get("points"))), 128)
                (norm,) = stroke_groups(root, "stroke")
                npts = points(norm.find("s:polyline", NS).get("points"))
                self.assertEqual(len(npts), 128)
                xs, ys = [p[0] for p in npts], [p[1] for p in npts]
                self.assertAlmostEqual(max(xs) - min(xs), 250, places=6)  # scaled to the square
                self.assertAlmostEqual(sum(ys) / len(ys), 0, places=6)     # centred
                check_arrows(self, norm, npts)
                results[cw] = (best, sc)
            self.assertEqual(results[False][0], "Circle")
            self.assertGreater(results[False][1]["Circle"], 0.9)
            self.assertNotEqual(results[True][0], "Circle")
            self.assertLess(results[True][1]["Circle"], 0.3)

    def test_degenerate_and_bad_files(self):
        with tempfile.TemporaryDirectory() as d:
            for pts, name, score, told in [([(5, 5)], "Unknown", 0.0, "1 point(s): a stroke needs two or more"),
                                           ([(10, 100), (200, 100), (400, 100)], "Unknown", 1.0, ""),
                                           ([(7, 7)] * 3, "Unknown", 1.0, "every point is the same")]:
                r = run("stroke", stroke_file(d, pts))
                self.assertEqual(r.returncode, 0, r.stderr)
                res = ET.fromstring(r.stdout).find(".//s:text[@class='result']", NS)
                self.assertEqual((res.get("data-name"), float(res.get("data-score"))), (name, score))
                self.assertIn(told, r.stderr)
            bad = os.path.join(d, "bad.txt")
            for text, told in (("1 2\n3 4 5\n", "line 2: expected two numbers"),
                               ("1 2\n3 1e999\n", "line 2: coordinates must be finite"),
                               ("nan 2\n3 4\n", "line 1: coordinates must be finite")):
                with open(bad, "w") as f:
                    f.write(text)
                r = run("stroke", bad)
                self.assertEqual(r.returncode, 1)
                self.assertIn(told, r.stderr)
            r = run("stroke", os.path.join(d, "missing.txt"))
            self.assertEqual(r.returncode, 1)
            self.assertIn("missing.txt", r.stderr)


GAME = r"""
local g = getGeometricMgr()
local pts = { %s }
g:initGeometricRecognizer()
for i = 1, #pts, 2 do g:addPointToGeometric(Point:new(pts[i], pts[i + 1])) end
g:recognize()
assert(g:saveStroke("stroke.txt") == true)
assert(g:saveStroke("no/such/dir/stroke.txt") == false)
io.stdout:write(string.format("RESULT %%s %%.17g\n", g:getRecognizeResultName(), g:getRecognizeResultScore()))
io.stdout:flush()
host.exit(0)
"""


class Recorded(unittest.TestCase):
    def test_saved_stroke_scores_the_same(self):
        with tempfile.TemporaryDirectory() as d:
            assets, writable = os.path.join(d, "assets"), os.path.join(d, "w")
            os.makedirs(os.path.join(assets, "script"))
            os.makedirs(writable)
            # engine coordinates, y up: a clockwise circle on screen, not whole numbers
            eng = [(x + 0.25, 640 - y) for x, y in circle(True, 47)]
            with open(os.path.join(assets, "script", "main.lua"), "w") as f:
                f.write(GAME % ", ".join("%r, %r" % p for p in eng))
            r = subprocess.run([os.path.join(BIN, "game-host"), "--assets", assets, "--writable", writable + "/",
                                "--fps", "0", "--frames", "50", "--no-jvm", "--strict"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("saveStroke: cannot write the stroke: ", r.stderr)
            self.assertIn("saveStroke: 47 points written to %s/stroke.txt" % os.path.realpath(writable), r.stderr)
            m = re.search(r"RESULT (\S+) (\S+)", r.stdout)
            game_name, game_score = m.group(1), float(m.group(2))
            saved = os.path.join(writable, "stroke.txt")
            text = read(saved)
            self.assertIn("# result %s " % game_name, text)
            self.assertFalse(os.path.exists(saved + ".tmp"))
            rec = re.search(r"# result (\S+) (\S+)", text)
            r = run("stroke", saved)
            self.assertEqual(r.returncode, 0, r.stderr)
            res = ET.fromstring(r.stdout).find(".//s:text[@class='result']", NS)
            self.assertEqual(res.get("data-name"), game_name)
            self.assertEqual(res.get("data-score"), rec.group(2))  # the same double, digit for digit
            # the game reads the score as a float
            self.assertEqual(struct.unpack("<f", struct.pack("<f", float(rec.group(2))))[0], game_score)
            # -o puts the table on stdout
            r = run("stroke", saved, "-o", os.path.join(d, "s.svg"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("result %s %s\n" % (game_name, rec.group(2)), r.stdout)
            self.assertEqual(len(re.findall(r"^score ", r.stdout, re.M)), 6)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
