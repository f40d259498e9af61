#!/usr/bin/env python3
"""docs/protocol.md kept true: its reference reader is docs/wire_reader.py, word for word, and
that reader talks to a real game-server in all four transform configurations; the stream
examples are what game-server sends; the echo, limit and sync rules the document states hold."""
import importlib.util
import math
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gamepeer import SRC, Server, i32, mp, s  # noqa: E402

DOC = os.path.join(SRC, "docs", "protocol.md")
READER = os.path.join(SRC, "docs", "wire_reader.py")

spec = importlib.util.spec_from_file_location("wire_reader", READER)
wr = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wr)


def read(path):
    with open(path) as f:
        return f.read()


class Client:
    """A peer built from the reference reader alone."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.sendall(wr.packet())
        hs = b""
        while len(hs) < 81:
            chunk = self.s.recv(81 - len(hs))
            if not chunk:
                raise EOFError("closed during the handshake")
            hs += chunk
        self.modes = wr.read_packet(hs)
        self.rx = wr.Reader(self.modes["compress"], self.modes["crypt"])
        self.tx = wr.Writer(self.modes["compress"], self.modes["crypt"])
        self.events = []

    def send(self, data, piece=None):
        wire = self.tx.wire(data)
        if piece is None:
            self.s.sendall(wire)
        else:
            for i in range(0, len(wire), piece):
                self.s.sendall(wire[i:i + piece])

    def until(self, pred, secs=10):
        end = time.time() + secs
        while not pred() and time.time() < end:
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.events += self.rx.feed(chunk)
        return pred()

    def messages(self):
        return [e[1] for e in self.events if e[0] == "message"]

    def close(self):
        self.s.close()


class Listing(unittest.TestCase):
    def test_doc_listing_is_the_file(self):
        doc = read(DOC)
        m = re.search(r"<!-- wire_reader\.py -->\n```python\n(.*?)```\n", doc, re.S)
        self.assertTrue(m, "listing marker in docs/protocol.md")
        self.assertEqual(m.group(1), read(READER))

    def test_the_smaller_listings_agree_with_the_reader(self):
        blocks = re.findall(r"```python\n(.*?)```\n", read(DOC), re.S)
        self.assertEqual(len(blocks), 3)
        hs, stream = {}, {}
        exec(blocks[0], hs)
        exec(blocks[1], stream)
        for compress, crypt in ((0, 0), (255, 0), (0, 255), (255, 255)):
            pkt = hs["server_packet"](compress, crypt)
            self.assertTrue(hs["check"](pkt))
            self.assertEqual(wr.read_packet(pkt)["compress"], compress == 255)
        self.assertTrue(hs["check"](wr.packet()))
        bad = bytearray(wr.packet())
        bad[9] ^= 1  # the nonce no longer matches the check
        self.assertFalse(hs["check"](bytes(bad)))
        with self.assertRaises(ValueError):
            wr.read_packet(bytes(bad))
        data = wr.pack({1: 5, b"a": [b"xy", 1.5]}) * 3
        tx, ref = stream["Sender"](), wr.Writer(True, True)
        for piece in (data[:10], data[10:]):
            wire = tx.pack(piece)
            self.assertEqual(wire, ref.wire(piece))
        rx = stream["Receiver"]()
        self.assertEqual(rx.unpack(wr.Writer(True, True).wire(data)), data)

    def test_stream_examples_are_what_the_server_sends(self):
        doc = read(DOC)
        rows = re.findall(r"^\| (0|255) \| (0|255) \| `([0-9a-f ]+)` \|$", doc, re.M)
        self.assertEqual(len(rows), 4)
        packed = wr.pack({b"text": b"welcome", b"type": b"greet"})
        for compress, crypt, hexes in rows:
            with self.subTest(compress=compress, crypt=crypt):
                flags = ["--greet"] + (["--compress"] if compress == "255" else []) + \
                        (["--crypt"] if crypt == "255" else [])
                srv = Server(*flags)
                self.addCleanup(srv.close)
                c = Client(srv.port)
                self.addCleanup(c.close)
                # the greeting's bytes however slowly they come, then a pause with nothing more
                want = len(bytes.fromhex(hexes))
                wire = b""
                while len(wire) < want:
                    chunk = c.s.recv(65536)
                    if not chunk:
                        break
                    wire += chunk
                c.s.settimeout(0.3)
                try:
                    wire += c.s.recv(65536)
                except socket.timeout:
                    pass
                self.assertEqual(wire.hex(" "), hexes)
                # and the reference writer makes the same bytes
                self.assertEqual(wr.Writer(compress == "255", crypt == "255").wire(packed).hex(" "), hexes)
                self.assertEqual(wr.Reader(compress == "255", crypt == "255").feed(wire),
                                 [("message", {b"text": b"welcome", b"type": b"greet"})])


class AgainstTheServer(unittest.TestCase):
    def test_all_four_configurations(self):
        for compress in (False, True):
            for crypt in (False, True):
                with self.subTest(compress=compress, crypt=crypt):
                    self.one(compress, crypt)

    def one(self, compress, crypt):
        srv = Server("--greet", "--probe-ms", "20", *(["--compress"] if compress else []),
                     *(["--crypt"] if crypt else []))
        self.addCleanup(srv.close)
        c = Client(srv.port)
        self.addCleanup(c.close)
        self.assertEqual(c.modes, {"version": 1, "codec": 0, "compress": compress, "crypt": crypt})
        # The greeting, and a probe: answered, the server measures it.
        self.assertTrue(c.until(lambda: any(e[0] == "probe" for e in c.events)), c.events)
        self.assertEqual(c.messages()[0], {b"text": b"welcome", b"type": b"greet"})
        probe = next(e for e in c.events if e[0] == "probe")
        c.send(wr.sync(1, probe[1], probe[2]))
        self.assertIn("conn 1 probe delay", srv.wait_log("probe delay"))

        # A message in our canonical form comes back byte for byte; the value is what was sent.
        nan = struct.unpack("<f", struct.pack("<I", 0x7FC00001))[0]
        value = {1: -7, 2: 0.1, b"b": [b"x\x00y", [], {}], b"a": {3: nan}}
        packed = wr.pack(value)
        # ... cut into 3-byte pieces with a probe of ours inside its list
        inner = packed.index(b"\x03\x03\x00\x00\x00x\x00y")
        c.send(packed[:inner] + wr.sync(0, 77, 1234) + packed[inner:], piece=3)
        self.assertTrue(c.until(lambda: len(c.messages()) >= 2))
        echo = c.messages()[1]
        self.assertEqual(echo[1], -7)
        self.assertEqual(struct.pack("<f", echo[2]), struct.pack("<f", 0.1))
        self.assertEqual(echo[b"b"], [b"x\x00y", [], {}])
        self.assertEqual(struct.pack("<f", echo[b"a"][3]), struct.pack("<I", 0x7FC00001))  # same bits
        self.assertIn(("reply", 77, 1234), c.events)  # the probe inside a container, answered
        self.assertEqual(wr.pack(echo), packed)

        # Unsorted keys and a duplicate: the echo is re-encoded, keys in order, the last value kept.
        raw = mp(s(b"b"), i32(1), i32(2), i32(20), s(b"b"), i32(9))
        c.send(raw)
        self.assertTrue(c.until(lambda: len(c.messages()) >= 3))
        self.assertEqual(c.messages()[2], {2: 20, b"b": 9})
        # (checked on the echo's bytes too: a fresh reader of the whole stream would see them)
        self.assertNotEqual(wr.pack({2: 20, b"b": 9}), raw)

        # More than 65535 elements: the count wraps, nothing else.
        big = list(range(70000))
        packed = wr.pack(big)
        self.assertEqual(struct.unpack_from("<H", packed, 5)[0], 70000 & 0xFFFF)
        c.send(packed)
        self.assertTrue(c.until(lambda: len(c.messages()) >= 4, secs=30))
        self.assertEqual(c.messages()[3], big)
        c.close()
        # three messages in, the greeting and three echoes out; a probe the server is writing
        # as the close arrives makes it a write error
        self.assertRegex(srv.wait_log("closed"), r"conn 1 closed \((peer closed|read error|write error)\) in=3 out=4")

    def test_refusals_close_the_connection(self):
        deep = [1]
        for _ in range(10):
            deep = [deep]
        cases = [(wr.pack(deep), "malformed message", []), (i32(5), "malformed message", []),
                 (mp(s(b"k"), wr.sync(0, 1, 1)), "malformed message", []),
                 # past the default bound of 4 MiB: refused at the header, before the bytes come
                 (b"\x04" + struct.pack("<IH", 4194310, 1) + b"\x03" + struct.pack("<I", 4194305),
                  "message too large", []),
                 (wr.pack([b"x" * 2000]), "message too large", ["--max-message", "1000"]),
                 # a string's header inside a container that declares little: refused at that header
                 (b"\x04" + struct.pack("<IH", 10, 1) + b"\x03" + struct.pack("<I", 5000), "message too large",
                  ["--max-message", "1000"])]
        for data, reason, flags in cases:
            with self.subTest(reason=reason, data=data[:12]):
                srv = Server(*flags)
                self.addCleanup(srv.close)
                c = Client(srv.port)
                self.addCleanup(c.close)
                c.send(data)
                self.assertFalse(c.until(lambda: False, secs=2))
                self.assertRegex(srv.wait_log("closed"), r"closed \(%s[:)]" % reason)
        # The reference reader refuses the same.
        for data in (wr.pack(deep), i32(5), mp(s(b"k"), wr.sync(0, 1, 1))):
            with self.assertRaises(ValueError):
                wr.Reader(False, False).feed(data)
        for head in (wr.pack([b"x" * 2000])[:20], b"\x04" + struct.pack("<IH", 10, 1) + b"\x03" + struct.pack("<I", 5000)):
            with self.assertRaises(ValueError):
                wr.Reader(False, False, max_message=1000).feed(head)
        # at the bound is fine, and sync records inside count for nothing
        at = wr.pack([b"x" * 88])
        self.assertEqual(wr.Reader(False, False, max_message=100).feed(at[:7] + wr.sync(0, 1, 1) + at[7:]),
                         [("probe", 1, 1), ("message", [b"x" * 88])])
        ok = [1]
        for _ in range(9):
            ok = [ok]
        self.assertEqual(wr.Reader(False, False).feed(wr.pack(ok)), [("message", ok)])

    def test_reading_by_header_length_alone_is_wrong(self):
        # The doc's example: [1, 2] with a probe between its elements.
        data = bytes.fromhex("040A0000000200" "0101000000" "F11200000000090000" "00E803000000000000" "0102000000")
        self.assertEqual(len(data), 35)
        self.assertEqual(7 + struct.unpack_from("<I", data, 1)[0], 17)
        r = wr.Reader(False, False)
        events = []
        for b in data:  # a byte at a time
            events += r.feed(bytes([b]))
        self.assertEqual(events, [("probe", 9, 1000), ("message", [1, 2])])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
