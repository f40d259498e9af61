#!/usr/bin/env python3
"""game-wire between a real game-server and game-load in all four transform configurations
(greeting and probes): both ends see what they see without it, and every message appears
once, decoded, in order. Captures decoded from files, and the text and JSON forms of values
from hand-made streams."""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gamepeer import Proc, Server, cont, dead_port, f32, f32bits, i32, lst, mp, packet, s, sync, tool  # noqa: E402


def load_counts(out):
    m = re.search(r"sent=(\d+) echoed=(\d+) lost=(\d+) changed=(\d+) failed=(\d+) other=(\d+)", out)
    return m.groups() if m else None


def plain(v):
    """A JSON value of game-wire as a Python value (maps as lists of pairs, in wire order)."""
    (k, x), = v.items()
    if k == "int":
        return x
    if k == "float":
        return float(x)
    if k == "str":
        return x.encode()
    if k == "hex":
        return bytes.fromhex(x)
    if k == "list":
        return [plain(i) for i in x]
    return [(plain(a), plain(b)) for a, b in x]


class ThroughTheWire(unittest.TestCase):
    def server(self, *args):
        srv = Server(*args)
        self.addCleanup(srv.close)
        return srv, srv.port

    def load(self, port):
        r = subprocess.run([tool("game-load"), "--port", str(port), "--messages", "300", "--size", "80",
                            "--timeout", "30"], capture_output=True, text=True, timeout=60)
        return r.returncode, load_counts(r.stdout), r.stdout + r.stderr

    def server_counts(self, srv):
        # the client's close reaches the server a moment after game-load has ended
        end = time.time() + 10
        while time.time() < end and "conn 1 closed" not in srv.log():
            time.sleep(0.01)
        srv.stop()
        m = re.search(r"conn 1 closed \((.*?)\) in=(\d+) out=(\d+)", srv.log())
        return m.groups() if m else srv.log()

    def test_all_four_configurations(self):
        for compress in (False, True):
            for crypt in (False, True):
                with self.subTest(compress=compress, crypt=crypt):
                    self.one(compress, crypt)

    def one(self, compress, crypt):
        flags = ["--greet", "--probe-ms", "3"] + (["--compress"] if compress else []) + (["--crypt"] if crypt else [])
        # Without it.
        srv, port = self.server(*flags)
        direct = self.load(port)
        direct_srv = self.server_counts(srv)
        # Through it.
        srv, port = self.server(*flags)
        cap = tempfile.mkdtemp(prefix="game-wire-")
        wire = Proc([tool("game-wire"), "--listen", "0", "--to", "127.0.0.1:%d" % port, "--json", "--save", cap],
                    first_from="stderr")
        self.addCleanup(wire.close)
        m = re.fullmatch(r"game-wire: listening 127\.0\.0\.1:(\d+) -> 127\.0\.0\.1:%d" % port, wire.first)
        self.assertTrue(m, wire.first)
        through = self.load(int(m.group(1)))
        through_srv = self.server_counts(srv)
        self.assertEqual(wire.stop(), 0)
        # Without it every echo came back, and the greeting was no echo; through it the same.
        self.assertEqual(direct[:2], (0, ("300", "300", "0", "0", "0", "1")), direct[2])
        self.assertEqual(through[:2], direct[:2], through[2] + direct[2])
        # The messages each way; how the close looks may differ (a reset the client's system
        # sends for data arriving after its close goes to game-wire, not to the server).
        self.assertEqual(through_srv[1:], direct_srv[1:])
        self.assertIn(through_srv[0], ("peer closed", "read error", "write error"))
        lines = [json.loads(l) for l in wire.output().splitlines()]
        self.assertTrue(all(l["conn"] == 1 for l in lines))
        kinds = [(l["dir"], l["kind"]) for l in lines]
        self.assertEqual(kinds[:4], [("--", "open"), ("c->s", "handshake"), ("s->c", "handshake"), ("--", "transforms")])
        self.assertEqual(kinds[-1], ("--", "closed"))
        self.assertNotIn("error", [k for _, k in kinds])
        hc, hs, tr = lines[1], lines[2], lines[3]
        self.assertEqual((hc["compress"], hc["crypt"], hc["check_ok"], hc["constant_ok"]), (0, 0, True, True))
        self.assertEqual((hs["compress"], hs["crypt"], hs["version"]), (255 if compress else 0, 255 if crypt else 0, 1))
        self.assertEqual((tr["compress"], tr["crypt"]), (compress, crypt))
        sent = [plain(l["value"]) for l in lines if l["kind"] == "message" and l["dir"] == "c->s"]
        got = [plain(l["value"]) for l in lines if l["kind"] == "message" and l["dir"] == "s->c"]
        # the greeting first, then every echo once, in order
        self.assertEqual(got[0], [(b"text", b"welcome"), (b"type", b"greet")])
        self.assertEqual(got[1:], sent)
        self.assertEqual([m[1][1] for m in sent], list(range(len(sent))))
        self.assertTrue(all(m[0] == (1, 0) and len(m[2][1]) == 80 - 37 for m in sent))
        _, n_in, n_out = through_srv
        self.assertEqual((len(sent), len(got)), (int(n_in), int(n_out)))
        # every probe the server sent, and the client's replies to them, in order
        probes = [l["id"] for l in lines if l["kind"] == "probe"]
        replies = [l["id"] for l in lines if l["kind"] == "reply"]
        self.assertTrue(all(l["dir"] == "s->c" for l in lines if l["kind"] == "probe"))
        self.assertTrue(all(l["dir"] == "c->s" for l in lines if l["kind"] == "reply"))
        self.assertGreaterEqual(len(probes), 1)
        # each reply answers a probe, in order; the last probes can find the client gone
        # (or its reply lost to the reset its close sends), through game-wire or not
        self.assertGreaterEqual(len(replies), 1)
        self.assertEqual(replies, [p for p in probes if p in replies])
        self.assertEqual(len(set(probes)), len(probes))
        # The captures are the bytes that went through; decoded from the files they say the same.
        closed = lines[-1]
        c2s, s2c = os.path.join(cap, "conn-1.c2s"), os.path.join(cap, "conn-1.s2c")
        self.assertEqual((os.path.getsize(c2s), os.path.getsize(s2c)), (closed["c2s_bytes"], closed["s2c_bytes"]))
        for path, extra, want in ((s2c, [], got), (c2s, (["--compress"] if compress else []) +
                                                   (["--crypt"] if crypt else []), sent)):
            r = subprocess.run([tool("game-wire"), "--decode", path, "--json"] + extra, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            dec = [json.loads(l) for l in r.stdout.splitlines()]
            self.assertEqual([plain(l["value"]) for l in dec if l["kind"] == "message"], want)
        for f in os.listdir(cap):
            os.unlink(os.path.join(cap, f))
        os.rmdir(cap)


def decode(data, *args):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
    try:
        r = subprocess.run([tool("game-wire"), "--decode", f.name, "--no-handshake"] + list(args), capture_output=True,
                           text=True, timeout=30)
    finally:
        os.unlink(f.name)
    return r


class Decoding(unittest.TestCase):
    def text_lines(self, data, *args):
        r = decode(data, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [l.split(" ", 3)[3] for l in r.stdout.splitlines()][1:]  # after the transforms line

    def test_values_in_text(self):
        cases = [
            (mp(i32(1), i32(5), s(b"a"), s(b"xy")), 'map 30 bytes {1: 5, "a": "xy"}'),
            (lst(i32(7), mp()), "list 19 bytes [7, {}]"),
            (lst(f32(0.1), f32(1.5), f32(-2.0), f32(3.4028234663852886e38)),
             "list 27 bytes [0.100000001490116119384765625f, 1.5f, -2f, 340282346638528859811704183484516925440f]"),
            (lst(f32(float("inf")), f32(float("-inf")), f32bits(0x7fc00001)),
             "list 22 bytes [float(inf), float(-inf), float(nan 0x7fc00001)]"),
            (lst(s(b'q"\\\n\r\t\x00\x7f')), r'list 20 bytes ["q\"\\\n\r\t\x00\x7f"]'),
            (lst(s("héllo".encode())), 'list 18 bytes ["héllo"]'),
            (lst(s(b"h\xc3\xa9\xff")), r'list 16 bytes ["h\xc3\xa9\xff"]'),
            # duplicate keys are shown as they came
            (mp(s(b"k"), i32(1), s(b"k"), i32(2)), 'map 29 bytes {"k": 1, "k": 2}'),
            (lst(s(b"x" * 300)), 'list 312 bytes ["' + "x" * 200 + '"...(300 bytes)]'),
        ]
        for data, want in cases:
            with self.subTest(want=want):
                self.assertEqual(self.text_lines(data), [want])
        self.assertEqual(self.text_lines(lst(s(b"x" * 300)), "--full"), ['list 312 bytes ["' + "x" * 300 + '"]'])

    def test_sync_records_and_framing(self):
        # Sync records inside a container count in no payload length.
        inner = lst(i32(1), i32(2))
        msg = inner[:12] + sync(0, 9, 1000) + inner[12:]
        data = sync(0, 5, 1000) + msg + sync(1, 5, 1000) + sync(7, 1, 2)
        self.assertEqual(self.text_lines(data), [
            "probe id=5 ts=1000", "probe id=9 ts=1000 (inside a message)",
            "list 35 bytes (1 sync record(s) inside) [1, 2]", "reply id=5 ts=1000", "sync kind=7 (skipped) id=1 ts=2"])
        # A message cut anywhere is reported once, when it is complete.
        r = decode(mp(i32(1), lst(s(b"abc"), mp(s(b"z"), f32(0.5))))[:-3])
        self.assertEqual(r.stdout.count(" map "), 0)
        self.assertIn("unfinished item", r.stderr)

    def test_what_the_reader_refuses(self):
        deep = lst()
        for _ in range(10):
            deep = lst(deep)
        cases = [(i32(5), "an int at top level"), (b"\x09" + b"\x00" * 10, "unknown tag 9"),
                 (mp(f32(1.0), i32(1)), "a float where a map key belongs"),
                 (mp(lst(), i32(1)), "a container where a map key belongs"),
                 (mp(i32(1), b"\xf1" + b"\x00" * 17), "value tag 241 after a map key"),
                 (deep, "containers nested deeper than 10"),
                 (lst(b"\x03\xff\xff\xff\x7f"), "a message of more than 4194304 bytes"),
                 (lst(s(b"x" * 100)), "a message of more than 100 bytes (the largest message; it needs 112)")]
        for data, why in cases:
            with self.subTest(why=why):
                r = decode(data + lst(i32(1)), *(["--max-message", "100"] if "100 bytes" in why else []))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("error the peer's reader refuses this stream: " + why, r.stdout)
                self.assertNotIn("[1]", r.stdout.split("error")[-1])
        # A message at the bound is fine; sync records inside count in no bound.
        at = lst(s(b"x" * 88))
        self.assertEqual(len(at), 100)
        self.assertEqual(len(self.text_lines(at[:7] + sync(0, 1, 1) + at[7:], "--max-message", "100")), 2)
        # Ten levels are fine.
        ok = lst()
        for _ in range(9):
            ok = lst(ok)
        self.assertEqual(len(self.text_lines(ok)), 1)

    def test_what_a_wrong_capture_or_wrong_flags_are_told(self):
        msg = lst(i32(1), s(b"hello"))
        z = zlib.compressobj(8)
        flushed = z.compress(msg) + z.flush(zlib.Z_SYNC_FLUSH)
        held = zlib.compressobj(8).compress(msg)  # no flush: zlib still holds the message
        srv_packet = packet(255, 0)
        cases = [  # (file bytes, flags, what stderr says, messages decoded)
            (b"", [], "is empty", 0),
            (srv_packet[:50], [], "ends after 50 bytes, inside the 81-byte handshake packet (if it holds the "
                                  "stream alone, give --no-handshake)", 0),
            (packet(bad_check=True) + msg, [], "does not start with a handshake packet a peer accepts", 0),
            (srv_packet + flushed, ["--crypt"], "names compress=on crypt=off; decoding as the command line", 0),
            (srv_packet + flushed, ["--crypt"], "give --compress and/or --crypt exactly as the server's packet", 0),
            (packet() + flushed, [], "its packet does not say how the stream is transformed", 0),
            (srv_packet + flushed, [], "", 1),
            (srv_packet + held, [], "does not end with a sync flush (00 00 ff ff)", 0),
        ]
        for data, flags, told, n in cases:
            with self.subTest(told=told, flags=flags):
                with tempfile.NamedTemporaryFile(delete=False) as f:
                    f.write(data)
                self.addCleanup(os.unlink, f.name)
                r = subprocess.run([tool("game-wire"), "--decode", f.name] + flags, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(told, r.stderr)
                if not told:
                    self.assertEqual(r.stderr, "")
                self.assertEqual(r.stdout.count(" list "), n, r.stdout)
        r = subprocess.run([tool("game-wire"), "--decode", os.path.dirname(os.path.abspath(__file__))],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Is a directory", r.stderr)

    def test_json_values(self):
        r = decode(mp(i32(-1), f32(0.1), s(b"t"), s(b"\xff\x00"), s(b"l"), lst(s(b"a\nb"))), "--json")
        lines = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(lines[0]["kind"], "transforms")
        self.assertEqual(lines[1]["offset"], 51)
        self.assertEqual(lines[1]["value"], {"map": [[{"int": -1}, {"float": 0.100000001490116119384765625}],
                                                     [{"str": "t"}, {"hex": "ff00"}],
                                                     [{"str": "l"}, {"list": [{"str": "a\nb"}]}]]})
        self.assertEqual(struct.pack("<f", lines[1]["value"]["map"][0][1]["float"]), struct.pack("<f", 0.1))

    def test_usage(self):
        r = subprocess.run([tool("game-wire"), "--help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--listen PORT --to HOST:PORT", r.stdout)
        for args, text in [([], "give --listen PORT and --to HOST:PORT"), (["--listen", "0"], "give --listen"),
                           (["--listen", "0", "--to", "nohost"], "--to needs HOST:PORT"),
                           (["--listen", "0", "--to", "h:0"], "--to needs HOST:PORT"),
                           (["--listen", "70000", "--to", "h:1"], "--listen needs a number"),
                           (["--decode", "x", "--listen", "1"], "takes no proxy options"),
                           (["--compress", "--listen", "1", "--to", "h:1"], "go with --decode"), (["--what"], "unknown option")]:
            r = subprocess.run([tool("game-wire")] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(text, r.stderr, args)
        r = subprocess.run([tool("game-wire"), "--decode", "/nonexistent/file"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot read /nonexistent/file", r.stderr)

    def test_refused_server_packet_stops_decoding(self):
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        port = lsock.getsockname()[1]

        def serve():
            conn, _ = lsock.accept()
            with conn:
                got = b""
                while len(got) < 81:
                    got += conn.recv(81 - len(got))
                bad = bytearray(81)
                struct.pack_into("<IBBBBBH", bad, 0, 0x47524D31, 1, 0, 0, 0, 0, 0x1234)
                struct.pack_into("<I", bad, 77, 0x1234)  # not nonce ^ constant
                conn.sendall(bytes(bad) + lst(i32(1)))
                conn.recv(100)

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        wire = Proc([tool("game-wire"), "--listen", "0", "--to", "127.0.0.1:%d" % port], first_from="stderr")
        self.addCleanup(wire.close)
        wport = int(re.search(r"listening 127\.0\.0\.1:(\d+)", wire.first).group(1))
        c = socket.create_connection(("127.0.0.1", wport), timeout=10)
        c.sendall(packet(nonce=7) + lst(i32(2)))
        got = b""
        while len(got) < 81 + 12:
            chunk = c.recv(200)
            if not chunk:
                break
            got += chunk
        self.assertEqual(len(got), 93)  # passed on all the same
        c.close()
        t.join(10)
        lsock.close()
        self.assertEqual(wire.stop(), 0)
        out = wire.output()
        self.assertIn("s->c handshake id=0x47524d31 version=1 codec=0 compress=0 crypt=0 nonce=0x1234 "
                      "check=0x00001234 (bad check: refused)", out)
        self.assertIn("transforms unknown: the client refuses this packet", out)
        self.assertNotIn(" list ", out)
        self.assertNotIn(" error ", out)

    def test_a_server_that_never_flushes_is_named_at_the_close(self):
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        self.addCleanup(lsock.close)

        def serve():
            conn, _ = lsock.accept()
            with conn:
                got = b""
                while len(got) < 81:
                    got += conn.recv(81 - len(got))
                conn.sendall(packet(255, 0) + zlib.compressobj(8).compress(lst(i32(1))))  # no sync flush
                conn.recv(100)

        threading.Thread(target=serve, daemon=True).start()
        wire = Proc([tool("game-wire"), "--listen", "0", "--to", "127.0.0.1:%d" % lsock.getsockname()[1],
                     "--json"], first_from="stderr")
        self.addCleanup(wire.close)
        c = socket.create_connection(("127.0.0.1", int(re.search(r":(\d+) ->", wire.first).group(1))), timeout=10)
        c.sendall(packet())
        got = b""
        while len(got) < 83:  # the packet and zlib's two header bytes, all it sent
            got += c.recv(100)
        c.close()
        end = time.time() + 10
        while time.time() < end:  # the close is printed once game-wire has seen both ends
            if '"kind":"closed"' in wire.output():
                break
            time.sleep(0.02)
        self.assertEqual(wire.stop(), 0)
        closed = [json.loads(l) for l in wire.output().splitlines() if '"kind":"closed"' in l]
        self.assertEqual(len(closed), 1)
        self.assertEqual(closed[0]["unflushed"], ["s->c"])

    def test_unreachable_server_closes_the_client(self):
        port = dead_port()
        wire = Proc([tool("game-wire"), "--listen", "0", "--to", "127.0.0.1:%d" % port], first_from="stderr")
        self.addCleanup(wire.close)
        wport = int(re.search(r"listening 127\.0\.0\.1:(\d+)", wire.first).group(1))
        c = socket.create_connection(("127.0.0.1", wport), timeout=10)
        self.assertEqual(c.recv(10), b"")
        c.close()
        self.assertEqual(wire.stop(), 0)
        self.assertIn("cannot reach the server 127.0.0.1:%d" % port, wire.output())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
