#!/usr/bin/env python3
"""game-server on several threads and under pressure: echoes across event loops, back-pressure,
time-outs, running out of descriptors, nonces, the stats line and stopping while busy. Real
processes on 127.0.0.1; the peer is the independent one of gamepeer.py."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gamepeer import CONST, Peer, Server, ServerCase, i32, lst, packet, run, s, tool, wait_for  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def sanitizer(pid):
    """"asan", "tsan" or None: the sanitizers bring allocators of their own."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "asan" if "libasan" in maps else "tsan" if "libtsan" in maps else None


def under_asan(pid):
    """AddressSanitizer keeps freed memory in quarantine: resident sizes say nothing there."""
    return sanitizer(pid) == "asan"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stats_lines(log):
    out = []
    for line in re.findall(r"game-server: stats (.*)", log):
        head, _, reasons = line.partition(" (")
        v = {k: int(n) for k, n in (kv.split("=") for kv in head.split())}
        v["reasons"] = dict((r.rsplit("=", 1)[0], int(r.rsplit("=", 1)[1]))
                            for r in reasons.rstrip(")").split(", ") if r)
        out.append(v)
    return out


class Defences(ServerCase, unittest.TestCase):
    def test_new_options_in_usage_and_refused_values(self):
        r = run("game-server", "--help")
        for opt in ("--threads", "--max-queued", "--max-message", "--handshake-timeout", "--idle-timeout",
                    "--stats-every", "SIGUSR1"):
            self.assertIn(opt, r.stdout)
        for args in (["--threads", "0"], ["--threads", "x"], ["--max-queued", "10"], ["--max-message", "1"],
                     ["--handshake-timeout", "-1"], ["--idle-timeout", "soon"], ["--stats-every", ""]):
            r = run("game-server", *args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(args[0], r.stderr, args)
        self.assertIn("--threads", run("game-load", "--help").stdout)
        self.assertEqual(run("game-load", "--port", "1", "--threads", "0").returncode, 2)

    def test_many_clients_across_threads_every_echo_checked(self):
        srv = self.start("--threads", "4", "--compress", "--crypt")
        peers = [self.peer(srv.port, 255, 255) for _ in range(24)]
        for p in peers:
            p.sock.sendall(packet())
        for p in peers:
            self.assertEqual(len(p.recv_exact(81)), 81)
        for rnd in range(3):
            for i, p in enumerate(peers):
                p.send(lst(i32(i), i32(rnd), s(b"z" * (i * 7 + rnd))))
            for i, p in enumerate(peers):
                m = lst(i32(i), i32(rnd), s(b"z" * (i * 7 + rnd)))
                self.assertEqual(p.read_plain(len(m)), m, (i, rnd))
        # The game's own client on three threads against four loops.
        r = run("game-load", "--port", srv.port, "--clients", 12, "--messages", 200, "--window", 4,
                "--threads", 3)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("sent=2400 echoed=2400 lost=0 changed=0 failed=0", r.stdout)
        for p in peers:
            p.close()
        closed = lambda: len(re.findall(r"conn \d+ closed \(peer closed\) in=[1-9]", srv.log()))  # noqa: E731
        self.assertTrue(wait_for(lambda: closed() == 36), srv.log())
        self.assertEqual(srv.stop(), 0)
        self.assertEqual(len(re.findall(r"conn \d+ open", srv.log())), 36)

    def test_a_client_that_never_reads_is_not_read_and_others_are_served(self):
        srv = self.start("--threads", "2", "--max-queued", "65536")
        hog = self.peer(srv.port)
        hog.handshake()
        base = rss_kib(srv.proc.pid)
        msg = lst(s(b"q" * 4000))
        hog.sock.settimeout(0.5)
        sent = 0
        block = msg * 16
        try:
            while sent < 64 << 20:  # the kernel's buffers fill long before this
                sent += hog.sock.send(block[sent % len(block):])
        except socket.timeout:
            pass
        self.assertLess(sent, 64 << 20, "the server kept reading")
        whole = sent // len(msg) * len(msg)  # a cut message is never echoed
        grown = rss_kib(srv.proc.pid) - base
        if not under_asan(srv.proc.pid):
            self.assertLess(grown, 24 * 1024, "resident memory grew by %d KiB" % grown)
        # Another client meanwhile: served at once.
        other = self.peer(srv.port)
        t0 = time.time()
        other.handshake()
        other.send(lst(i32(42)))
        self.assertEqual(other.read_plain(12), lst(i32(42)))
        self.assertLess(time.time() - t0, 2.0)
        # Once the hog reads, everything it sent comes back, in order.
        hog.sock.settimeout(10)
        back = 0
        while back < whole:
            chunk = hog.sock.recv(1 << 20)
            self.assertTrue(chunk)
            self.assertEqual(chunk, (msg * (len(chunk) // len(msg) + 2))[(back % len(msg)):][:len(chunk)])
            back += len(chunk)
        self.assertEqual(back, whole)
        if not under_asan(srv.proc.pid):
            self.assertLess(rss_kib(srv.proc.pid) - base, 24 * 1024)

    def test_memory_of_closed_connections_goes_back_to_the_system(self):
        srv = self.start("--threads", "2", "--compress", "--crypt")
        if sanitizer(srv.proc.pid):
            self.skipTest("the sanitizer's allocator does not give memory back on malloc_trim")
        base = rss_kib(srv.proc.pid)
        peers = [Peer(srv.port, 255, 255) for _ in range(120)]
        for p in peers:
            p.sock.sendall(packet())
        for i, p in enumerate(peers):
            self.assertEqual(len(p.recv_exact(81)), 81)
            p.send(lst(i32(i)))
            self.assertEqual(p.read_plain(12), lst(i32(i)))
        peak = rss_kib(srv.proc.pid)
        self.assertGreater(peak - base, 10 * 1024, "each connection holds its deflate state")
        for p in peers:
            p.close()
        self.assertTrue(wait_for(lambda: rss_kib(srv.proc.pid) - base < (peak - base) / 4, secs=10),
                        "resident %d KiB, %d KiB at the peak, %d KiB before" % (rss_kib(srv.proc.pid), peak, base))

    def test_messages_over_the_bound_close_the_connection(self):
        header = b"\x04" + struct.pack("<IH", 100 << 20, 1)
        # (the server's flags, the bound its close line names, what is sent)
        cases = [(["--max-message", "1024"], 1024, lst(s(b"x" * 2000)), "whole message over the bound"),
                 (["--max-message", "1024"], 1024, header, "a header that declares 100 MiB"),
                 ([], 4194304, header, "the default bound, the client's own")]
        for flags, bound, big, what in cases:
            with self.subTest(what):
                srv = self.start(*flags, "--compress", "--crypt")
                fits = lst(s(b"f" * (1024 - 7 - 5)))
                p = self.peer(srv.port, 255, 255)
                p.handshake()
                p.send(fits)
                self.assertEqual(p.read_plain(len(fits)), fits)
                p.send(big)
                self.assertTrue(p.closed_by_server())
                line = "conn 1 closed (message too large: over %d bytes) in=1 out=1" % bound
                self.assertTrue(wait_for(lambda: line in srv.log()), srv.log())

    def test_stalled_and_half_handshakes_and_silent_clients_time_out(self):
        srv = self.start("--handshake-timeout", "0.5", "--idle-timeout", "1")
        t0 = time.time()
        silent = self.peer(srv.port)                      # conn 1: never sends
        half = self.peer(srv.port)                        # conn 2: 40 bytes of 81
        half.sock.sendall(packet()[:40])
        idle = self.peer(srv.port)                        # conn 3: handshake, then nothing
        idle.handshake()
        busy = self.peer(srv.port)                        # conn 4: talks every 0.1 s
        busy.handshake()
        seen = {}
        while time.time() - t0 < 3:
            busy.send(lst(i32(1)))
            self.assertEqual(busy.read_plain(12), lst(i32(1)))
            log = srv.log()
            for conn in (1, 2, 3):
                if conn not in seen and "conn %d closed" % conn in log:
                    seen[conn] = time.time() - t0
            time.sleep(0.1)
        log = srv.log()
        self.assertEqual(sorted(seen), [1, 2, 3], log)
        self.assertGreater(min(seen[1], seen[2]), 0.4, seen)
        self.assertGreater(seen[3], 0.9, seen)
        for conn, reason in ((1, "handshake timeout"), (2, "handshake timeout"), (3, "idle timeout")):
            self.assertIn("conn %d closed (%s)" % (conn, reason), log)
        self.assertNotIn("conn 4 closed", log)
        for p in (silent, half, idle):
            self.assertTrue(p.closed_by_server())

    def test_out_of_descriptors_no_spin_then_recovery(self):
        srv = self.start("--threads", "2")
        if under_asan(srv.proc.pid):
            # UBSan's object checks open a pipe each: out of descriptors they report
            # live objects as invalid. ThreadSanitizer runs this case.
            self.skipTest("the sanitizer runtime needs descriptors of its own")
        subprocess.run(["prlimit", "--pid", str(srv.proc.pid), "--nofile=40:40"], check=True)
        first = self.peer(srv.port)
        first.handshake()
        # Served before the burst too.
        first.send(lst(i32(-1)))
        self.assertEqual(first.read_plain(12), lst(i32(-1)))
        burst = []
        for _ in range(60):
            c = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            self.addCleanup(c.close)
            burst.append(c)
        self.assertTrue(wait_for(lambda: "out of descriptors" in srv.log()), srv.log())
        cpu0, t0 = cpu_seconds(srv.proc.pid), time.time()
        # Open connections are still served while it waits.
        for k in range(10):
            first.send(lst(i32(k)))
            self.assertEqual(first.read_plain(12), lst(i32(k)))
            time.sleep(0.2)
        used = cpu_seconds(srv.proc.pid) - cpu0
        self.assertLess(used, 0.5 * (time.time() - t0), "%.2f s of CPU in %.2f s" % (used, time.time() - t0))
        self.assertEqual(srv.log().count("out of descriptors"), 1)
        for c in burst:
            c.close()
        self.assertNotIn("runtime error", srv.log())
        late = self.peer(srv.port)
        late.handshake()
        late.send(lst(i32(7)))
        self.assertEqual(late.read_plain(12), lst(i32(7)))
        self.assertIn("accepting again", srv.log())

    def test_two_processes_hand_out_different_nonces(self):
        seqs = []
        for _ in range(2):
            srv = self.start("--threads", "2")
            nonces = []
            for _ in range(4):
                p = self.peer(srv.port)
                reply = p.handshake()
                ident, nonce, check = struct.unpack_from("<I", reply)[0], struct.unpack_from("<H", reply, 9)[0], \
                    struct.unpack_from("<I", reply, 77)[0]
                self.assertEqual((ident, check), (CONST, nonce ^ CONST))
                nonces.append(nonce)
                p.close()
            seqs.append(nonces)
            srv.stop()
        self.assertNotEqual(seqs[0], seqs[1])

    def test_stats_line_on_a_timer_and_on_sigusr1(self):
        srv = self.start("--threads", "2", "--stats-every", "0.2")
        p = self.peer(srv.port)
        p.handshake()
        p.send(lst(i32(1)) + lst(i32(2)))
        self.assertEqual(p.read_plain(24), lst(i32(1)) + lst(i32(2)))
        bad = self.peer(srv.port)
        bad.sock.sendall(packet(bad_check=True))
        self.assertTrue(bad.closed_by_server())
        self.assertTrue(wait_for(lambda: any(v["messages_in"] == 2 and v["closed"] == 1
                                             for v in stats_lines(srv.log()))), srv.log())
        v = [v for v in stats_lines(srv.log()) if v["closed"] == 1][-1]
        self.assertEqual((v["connections"], v["messages_in"], v["messages_out"], v["queued"]), (1, 2, 2, 0))
        self.assertEqual(v["bytes_in"], 81 + 81 + 24)
        self.assertEqual(v["bytes_out"], 81 + 24)
        self.assertEqual(v["reasons"], {"bad handshake: check value": 1})
        quiet = self.start("--threads", "1")
        quiet.proc.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: stats_lines(quiet.log())), quiet.log())
        self.assertEqual(stats_lines(quiet.log())[0]["connections"], 0)

    def test_sigterm_with_every_thread_busy(self):
        srv = self.start("--threads", "3", "--compress", "--crypt")
        load = subprocess.Popen([tool("game-load"), "--port", str(srv.port), "--clients", "9",
                                 "--messages", "100000000", "--window", "8", "--threads", "3"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (load.kill(), load.wait()))
        self.assertTrue(wait_for(lambda: len(re.findall(r"conn \d+ open", srv.log())) == 9), srv.log())
        time.sleep(0.5)
        t0 = time.time()
        self.assertEqual(srv.stop(), 0)
        self.assertLess(time.time() - t0, 5)
        log = srv.log()
        opened = set(re.findall(r"conn (\d+) open", log))
        shut = set(re.findall(r"conn (\d+) closed \(shutdown\) in=[1-9]", log))
        self.assertEqual(opened, shut, log[-2000:])
        self.assertIn("stopped", log)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
