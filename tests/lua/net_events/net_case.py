"""Shared set-up of the libnet Lua cases (imported by each case's run.py).

A case starts its peers (the reference game-server on port 0, or a raw socket server that
writes exactly the bytes the case wants), writes the ports into script/net_config.lua of a
fresh assets directory beside the case's own scripts and the shared helper nettest.lua, and
runs game-host. Under the sanitizer build leak checking stays on: the cases run without a JVM.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
from lua_harness import dead_port  # noqa: E402,F401  (the cases take it from here)

CONST = 0x47524D31


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class GameServer:
    """BIN_DIR/game-server on a free port; its stderr (per-connection lines) is kept."""

    def __init__(self, bin_dir, *flags):
        self.log_path = os.path.abspath("game-server-%d.log" % id(self))
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "game-server"), "--port", "0"] + list(flags),
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.close()
            raise Failure("game-server did not start: %r" % line)
        self.port = int(line.strip().rsplit(":", 1)[1])

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        with open(self.log_path) as f:
            return f.read()


def sync_record(kind=0, ident=1, stamp=1000):
    return struct.pack("<BIBIq", 0xF1, 18, kind, ident, stamp)


def server_packet(compress=0, crypt=0, codec=0, nonce=0x1234):
    pkt = bytearray(81)
    struct.pack_into("<IBBBBBH", pkt, 0, CONST, 1, codec, compress, crypt, 0, nonce)
    pkt[75] = pkt[76] = 0xFF
    struct.pack_into("<I", pkt, 77, nonce ^ CONST)
    return bytes(pkt)


def w_item(v):
    """One wire item (the reference writer of the protocol notes)."""
    if isinstance(v, bool):
        raise TypeError(v)
    if isinstance(v, int):
        return struct.pack("<Bi", 1, v)
    if isinstance(v, float):
        return struct.pack("<Bf", 2, v)
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return struct.pack("<BI", 3, len(v)) + v
    if isinstance(v, list):
        p = b"".join(w_item(x) for x in v if x is not None)
        return struct.pack("<BIH", 4, len(p), len([x for x in v if x is not None]) & 0xFFFF) + p
    if isinstance(v, dict):
        v = {(k.encode() if isinstance(k, str) else k): x for k, x in v.items()}
        ks = sorted((k for k in v if v[k] is not None), key=lambda k: (isinstance(k, bytes), k))
        p = b"".join(w_item(k) + w_item(v[k]) for k in ks)
        return struct.pack("<BIH", 5, len(p), len(ks) & 0xFFFF) + p
    raise TypeError(v)


def _item(b, i):
    t = b[i]
    if t == 1:
        return struct.unpack_from("<i", b, i + 1)[0], i + 5, 5
    if t == 2:
        return struct.unpack_from("<f", b, i + 1)[0], i + 5, 5
    n = struct.unpack_from("<I", b, i + 1)[0]
    if t == 3:
        return bytes(b[i + 5:i + 5 + n]), i + 5 + n, 5 + n
    if t not in (4, 5):
        raise ValueError("tag %d" % t)
    i, used, out = i + 7, 0, ([] if t == 4 else {})
    while used < n:
        if b[i] == 0xF1:
            i += 18
            continue
        if t == 4:
            x, i, c = _item(b, i)
            out.append(x)
            used += c
        else:
            k, i, c1 = _item(b, i)
            out[k], i, c2 = _item(b, i)
            used += c1 + c2
    return out, i, 7 + n


def r_item(b, i=0):
    """(message, next offset) of one complete message at b[i], or None if it is cut."""
    try:
        v, j, _ = _item(b, i)
    except (IndexError, struct.error):
        return None
    if j > len(b):
        return None
    return v, j


def read_inflated(peer, d, buf):
    """The next message of a compressed stream (the client compresses what it sends)."""
    while True:
        while len(buf[0]) >= 18 and buf[0][0] == 0xF1:
            buf[0] = buf[0][18:]
        got = r_item(buf[0]) if buf[0] else None
        if got:
            buf[0] = buf[0][got[1]:]
            return got[0]
        chunk = peer.sock.recv(65536)
        check(chunk, "client closed while a message was awaited")
        buf[0] += d.decompress(chunk)


class RawPeer:
    """One accepted client connection of a RawServer: plain bytes both ways."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(20)
        self.buf = b""

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failure("client closed while %d bytes were awaited" % n)
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_message(self):
        """The next message; sync records between messages are skipped."""
        while True:
            while len(self.buf) >= 18 and self.buf[0] == 0xF1:
                self.buf = self.buf[18:]
            got = r_item(self.buf) if self.buf and self.buf[0] != 0xF1 else None
            if got:
                msg, j = got
                self.buf = self.buf[j:]
                return msg
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failure("client closed while a message was awaited")
            self.buf += chunk

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class RawServer:
    """A listening socket on 127.0.0.1; script(peer_index, peer) runs in a thread for every
    accepted connection. Failures are collected and raised by close()."""

    def __init__(self, script):
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(4)
        self.port = self.lsock.getsockname()[1]
        self.errors = []
        self.done = []
        self.script = script
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        n = 0
        while True:
            try:
                s, _ = self.lsock.accept()
            except OSError:
                return
            n += 1
            threading.Thread(target=self._one, args=(n, s), daemon=True).start()

    def _one(self, n, s):
        peer = RawPeer(s)
        try:
            self.script(n, peer)
            self.done.append(n)
        except Exception as e:  # noqa: BLE001 - reported by close()
            self.errors.append("connection %d: %r" % (n, e))
        finally:
            peer.close()

    def close(self):
        self.lsock.close()
        if self.errors:
            raise Failure("; ".join(self.errors))


def lua_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return '"%s"' % v.replace("\\", "\\\\").replace('"', '\\"')
    raise TypeError(v)


class Case:
    def __init__(self, argv):
        self.game_host, self.bin_dir, self.case_dir = argv[1:4]
        self.case_dir = os.path.abspath(self.case_dir)
        self.work = os.getcwd()
        self.sanitize = os.environ.get("GR_SANITIZE") == "1"

    def game_server(self, *flags):
        return GameServer(self.bin_dir, *flags)

    def run(self, config, frames=6000, fps=500, extra=(), timeout=150, log_level=None):
        """Runs the case's script/main.lua with script/net_config.lua holding config; returns
        (exit code, stderr text)."""
        assets = os.path.join(self.work, "assets")
        shutil.rmtree(assets, ignore_errors=True)
        shutil.copytree(os.path.join(self.case_dir, "script"), os.path.join(assets, "script"))
        shutil.copy(os.path.join(HERE, "script", "nettest.lua"), os.path.join(assets, "script", "nettest.lua"))
        with open(os.path.join(assets, "script", "net_config.lua"), "w") as f:
            f.write("return {\n")
            for k, v in sorted(config.items()):
                f.write("  %s = %s,\n" % (k, lua_value(v)))
            f.write("}\n")
        writable = os.path.join(self.work, "writable")
        shutil.rmtree(writable, ignore_errors=True)
        cmd = [self.game_host, "--assets", assets, "--writable", writable, "--fps", str(fps),
               "--frames", str(frames), "--strict", "--no-jvm"] + list(extra)
        env = dict(os.environ)
        if log_level:
            env["GR_LOG_LEVEL"] = log_level  # "debug" shows the runtime's _core_ lines
        if self.sanitize:
            # No JVM here: leaks are checked too.
            env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
        print("net case:", " ".join(cmd), flush=True)
        try:
            r = subprocess.run(cmd, env=env, cwd=self.work, timeout=timeout, stderr=subprocess.PIPE, text=True,
                               errors="replace")
        except subprocess.TimeoutExpired:
            raise Failure("game-host did not finish in %d s" % timeout)
        sys.stderr.write(r.stderr)
        return r.returncode, r.stderr


def main(body):
    case = Case(sys.argv)
    try:
        body(case)
    except Failure as e:
        print("net case failed: %s" % e, file=sys.stderr)
        return 1
    print("net case passed")
    return 0
