#!/usr/bin/env python3
"""game-server and game-load, checked against an independent peer written from the protocol
notes (gamepeer.py)."""
import os
import re
import signal
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gamepeer import CONST, Peer, Server, ServerCase, dead_port, i32, lst, mp, packet, run, s, wait_for  # noqa: E402


class GameServer(ServerCase, unittest.TestCase):
    def test_usage_and_bad_command_lines(self):
        r = run("game-server", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: game-server", r.stdout)
        self.assertIn("listening ADDR:PORT", r.stdout)
        for args, text in [(["--bogus"], "unknown option"), (["--port"], "--port needs a number"),
                           (["--port", "70000"], "--port needs a number"), (["--probe-ms", "0"], "--probe-ms"),
                           (["--close-after", "x"], "--close-after"), (["--host"], "--host needs")]:
            r = run("game-server", *args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(text, r.stderr, args)
        r = run("game-server", "--host", "localhost")
        self.assertEqual(r.returncode, 1)
        self.assertIn("not an IPv4 address", r.stderr)
        busy = self.start()
        r = run("game-server", "--port", busy.port)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot listen", r.stderr)

    def test_echo_in_all_four_configurations(self):
        msg1 = mp(i32(1), i32(-5), i32(2), s(b"hello\x00world"), s(b"list"), lst(i32(3), lst(), mp()))
        msg2 = lst(s(b"x" * 3000), i32(7))
        for compress in (0, 255):
            for crypt in (0, 255):
                with self.subTest(compress=compress, crypt=crypt):
                    args = (["--compress"] if compress else []) + (["--crypt"] if crypt else [])
                    srv = self.start(*args)
                    peer = self.peer(srv.port, compress, crypt)
                    reply = peer.handshake()
                    self.assertEqual(len(reply), 81)
                    ident, ver, codec_sel, comp, cry = struct.unpack_from("<IBBBB", reply)
                    nonce, check = struct.unpack_from("<H", reply, 9)[0], struct.unpack_from("<I", reply, 77)[0]
                    self.assertEqual((ident, ver, codec_sel, comp, cry), (CONST, 1, 0, compress, crypt))
                    self.assertEqual(check, nonce ^ CONST)
                    # Two messages in one write, then one cut into small pieces.
                    peer.send(msg1 + msg2)
                    self.assertEqual(peer.read_plain(len(msg1) + len(msg2)), msg1 + msg2)
                    for i in range(0, len(msg1), 5):
                        peer.send(msg1[i:i + 5])
                    self.assertEqual(peer.read_plain(len(msg1)), msg1)
                    peer.close()
                    # Seen by the server before it is told to stop.
                    self.assertTrue(wait_for(lambda: "conn 1 closed (peer closed) in=3 out=3" in srv.log()), srv.log())
                    self.assertEqual(srv.stop(), 0)

    def test_handshake_byte_by_byte(self):
        srv = self.start()
        peer = self.peer(srv.port)
        for b in packet():
            peer.sock.sendall(bytes([b]))
        self.assertEqual(len(peer.recv_exact(81)), 81)
        peer.send(lst(i32(1)))
        self.assertEqual(peer.read_plain(12), lst(i32(1)))

    def test_bad_handshakes_and_streams_are_closed(self):
        srv = self.start()
        cases = [(packet(bad_check=True), b"", "bad handshake: check value"),
                 (packet(const=0x11223344), b"", "bad handshake: constant"),
                 (packet(), i32(5), "malformed message")]
        for first, after, reason in cases:
            with self.subTest(reason=reason):
                peer = self.peer(srv.port)
                peer.sock.sendall(first)
                if after:
                    self.assertEqual(len(peer.recv_exact(81)), 81)
                    peer.sock.sendall(after)
                self.assertTrue(peer.closed_by_server())
                peer.close()
                self.assertTrue(wait_for(lambda: "(%s)" % reason in srv.log()), srv.log())

    def test_greeting_comes_with_the_handshake(self):
        srv = self.start("--greet", "--compress", "--crypt")
        peer = self.peer(srv.port, 255, 255)
        peer.sock.sendall(packet())
        greeting = mp(s(b"text"), s(b"welcome"), s(b"type"), s(b"greet"))
        wire = peer.recv_exact(81)
        self.assertEqual(len(wire), 81)
        self.assertEqual(peer.read_plain(len(greeting)), greeting)

    def test_probes_and_their_delay(self):
        srv = self.start("--probe-ms", "20")
        peer = self.peer(srv.port)
        peer.handshake()
        probe = peer.read_plain(18)
        self.assertEqual(probe[:6], b"\xf1\x12\x00\x00\x00\x00")
        peer.send(b"\xf1\x12\x00\x00\x00\x01" + probe[6:])
        self.assertTrue(wait_for(lambda: "conn 1 probe delay " in srv.log()), srv.log())

    def test_close_after(self):
        srv = self.start("--close-after", "2")
        peer = self.peer(srv.port)
        peer.handshake()
        peer.send(lst(i32(1)) + lst(i32(2)) + lst(i32(3)))
        self.assertEqual(peer.read_plain(24), lst(i32(1)) + lst(i32(2)))
        self.assertTrue(peer.closed_by_server())
        self.assertTrue(wait_for(lambda: "conn 1 closed (close-after) in=2 out=2" in srv.log()), srv.log())

    def test_many_clients_at_once(self):
        srv = self.start("--compress", "--crypt")
        peers = [self.peer(srv.port, 255, 255) for _ in range(60)]
        for p in peers:
            p.sock.sendall(packet())
        for i, p in enumerate(peers):
            self.assertEqual(len(p.recv_exact(81)), 81)
            p.send(lst(i32(i), s(b"y" * i)))
        for i, p in enumerate(peers):
            m = lst(i32(i), s(b"y" * i))
            self.assertEqual(p.read_plain(len(m)), m)
        for p in peers:
            p.close()
        self.assertEqual(srv.stop(signal.SIGINT), 0)
        log = srv.log()
        self.assertEqual(len(re.findall(r"conn \d+ open 127\.0\.0\.1:\d+", log)), 60)
        self.assertEqual(len(re.findall(r"conn \d+ closed", log)), 60)

    def test_signals_stop_cleanly_with_clients_connected(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                srv = self.start()
                peer = self.peer(srv.port)
                peer.handshake()
                self.assertEqual(srv.stop(sig), 0)
                self.assertTrue(peer.closed_by_server())
                self.assertIn("conn 1 closed (shutdown)", srv.log())
                self.assertIn("stopped", srv.log())


def parse_load(out):
    m = re.search(r"game-load: (.*)", out)
    return dict(kv.split("=") for kv in m.group(1).replace(" msg/s", "").replace(" us", "").split()) if m else {}


class ChangingServer(threading.Thread):
    """Plain-mode server that echoes each message with its last byte flipped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(4)
        self.port = self.lsock.getsockname()[1]

    def run(self):
        conn, _ = self.lsock.accept()
        self.lsock.close()
        with conn:
            buf = b""
            while len(buf) < 81:
                chunk = conn.recv(81 - len(buf))
                if not chunk:
                    return
                buf += chunk
            conn.sendall(packet())
            buf = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 7:
                    n = 7 + struct.unpack_from("<I", buf, 1)[0]
                    if len(buf) < n:
                        break
                    m, buf = bytearray(buf[:n]), buf[n:]
                    m[-1] ^= 0x01
                    conn.sendall(bytes(m))


class GameLoad(unittest.TestCase):
    def test_usage(self):
        r = run("game-load", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: game-load", r.stdout)
        for args in (["--clients", "3"], ["--port", "0"], ["--port", "1", "--size", "10"], ["--nope"]):
            self.assertEqual(run("game-load", *args).returncode, 2, args)

    def test_clean_run_against_the_server(self):
        srv = Server("--compress", "--crypt")
        self.addCleanup(srv.close)
        r = run("game-load", "--port", srv.port, "--clients", 4, "--messages", 300, "--window", 4, "--size", 120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        v = parse_load(r.stdout)
        self.assertEqual((v["sent"], v["echoed"], v["lost"], v["changed"], v["failed"]), ("1200", "1200", "0", "0", "0"))
        self.assertGreater(float(v["rate"]), 0)
        self.assertLessEqual(float(v["p50"]), float(v["p99"]))

    def test_a_greeting_is_no_echo(self):
        # The server's own message comes before (or between) the echoes; every echo is still waited for.
        srv = Server("--greet", "--compress", "--crypt")
        self.addCleanup(srv.close)
        r = run("game-load", "--port", srv.port, "--clients", 3, "--messages", 50, "--window", 2)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        v = parse_load(r.stdout)
        self.assertEqual((v["echoed"], v["lost"], v["changed"], v["other"]), ("150", "0", "0", "3"))

    def test_losses_and_changes_fail_the_run(self):
        srv = Server("--close-after", "5")
        self.addCleanup(srv.close)
        r = run("game-load", "--port", srv.port, "--messages", 50)
        self.assertEqual(r.returncode, 1, r.stdout)
        v = parse_load(r.stdout)
        self.assertEqual((v["echoed"], v["lost"], v["failed"]), ("5", "45", "1"))
        self.assertIn("connection 0 lost: closed by the server", r.stderr)

        changing = ChangingServer()
        changing.start()
        r = run("game-load", "--port", changing.port, "--messages", 10, "--timeout", 5)
        self.assertEqual(r.returncode, 1, r.stdout)
        v = parse_load(r.stdout)
        self.assertEqual((v["echoed"], v["changed"]), ("0", "10"))

        r = run("game-load", "--port", dead_port(), "--clients", 2)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(parse_load(r.stdout)["failed"], "2")
        self.assertIn("connection 1 could not connect: connection refused", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
