"""What the tool tests share: where the programs are, child processes with a log file, and an
independent peer of the game protocol written here from the protocol notes: wire items, the
handshake packet, zlib with sync flush and the stream crypter's byte formula."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
SRC = sys.argv[2] if len(sys.argv) > 2 else "."
CONST = 0x47524D31


def tool(name):
    return os.path.join(BIN, name)


def run(name, *args, timeout=60):
    return subprocess.run([tool(name)] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)


def wait_for(pred, secs=5):
    end = time.time() + secs
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def dead_port():
    """A port nothing listens on (bound once, then let go)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


# ---- wire items ----

def i32(v):
    return b"\x01" + struct.pack("<i", v)


def f32(v):
    return b"\x02" + struct.pack("<f", v)


def f32bits(b):
    return b"\x02" + struct.pack("<I", b)


def s(b):
    return b"\x03" + struct.pack("<I", len(b)) + b


def cont(tag, *items, count=None, declared=None):
    body = b"".join(items)
    return bytes([tag]) + struct.pack("<IH", len(body) if declared is None else declared,
                                      len(items) if count is None else count) + body


def lst(*items):
    return cont(4, *items)


def mp(*items):
    """A map of key, value, key, value ... items, in the order given."""
    return cont(5, *items, count=len(items) // 2)


def sync(kind, ident, ts):
    return b"\xf1" + struct.pack("<IBIq", 18, kind, ident, ts)


def packet(compress=0, crypt=0, const=CONST, bad_check=False, nonce=0x4321):
    p = bytearray(81)
    struct.pack_into("<IBBBBBH", p, 0, const, 1, 0, compress, crypt, 0, nonce)
    p[75] = p[76] = 0xFF
    struct.pack_into("<I", p, 77, (nonce ^ const) ^ (1 if bad_check else 0))
    return bytes(p)


# ---- the transform stage ----

def swap(b):
    return ((b << 4) | (b >> 4)) & 0xFF


class Sender:
    """compress(encrypt(data)) as one continuous stream."""

    def __init__(self, compress, crypt):
        self.z = zlib.compressobj(8) if compress else None
        self.crypt, self.pos = crypt, 0

    def pack(self, data):
        if self.crypt:
            data = bytes(swap(b) ^ ((self.pos + i) & 0xFF) for i, b in enumerate(data))
            self.pos += len(data)
        if self.z:
            data = self.z.compress(data) + self.z.flush(zlib.Z_SYNC_FLUSH)
        return data


class Receiver:
    def __init__(self, compress, crypt):
        self.z = zlib.decompressobj() if compress else None
        self.crypt, self.pos = crypt, 0

    def unpack(self, wire):
        data = self.z.decompress(wire) if self.z else wire
        if self.crypt:
            data = bytes(swap(b ^ ((self.pos + i) & 0xFF)) for i, b in enumerate(data))
            self.pos += len(data)
        return data


# ---- processes ----

class Proc:
    """A child program: its first line read from one stream (`first`), the other stream in a log
    file (stderr, `log()`) or a temporary file (stdout, `out`). The child appends to the log, so
    reading it never moves the child's offset."""

    def __init__(self, args, first_from="stdout"):
        fd, self.log_name = tempfile.mkstemp(prefix="tools-test-", suffix=".log")
        os.close(fd)
        self._log = open(self.log_name, "a")
        args = [str(a) for a in args]
        self.out = None
        if first_from == "stdout":
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._log, text=True)
            self.first = self.proc.stdout.readline().strip()
        else:
            self.out = tempfile.TemporaryFile(mode="w+")
            self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.PIPE, text=True)
            self.first = self.proc.stderr.readline().strip()

    def log(self):
        with open(self.log_name) as f:
            return f.read()

    def wait_log(self, pattern, secs=10):
        """The log once `pattern` (a regular expression) is in it, or when `secs` have passed."""
        wait_for(lambda: re.search(pattern, self.log()), secs)
        return self.log()

    def output(self):
        self.out.seek(0)
        return self.out.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr, self.out):
            if f:
                f.close()
        self._log.close()
        os.unlink(self.log_name)


class Server(Proc):
    """game-server; `port` is None when its first line is not "listening ADDR:PORT"."""

    def __init__(self, *args):
        super().__init__([tool("game-server")] + list(args))
        m = re.fullmatch(r"listening (\d+\.\d+\.\d+\.\d+):(\d+)", self.first)
        self.port = int(m.group(2)) if m else None


class Peer:
    """A client written from the protocol notes."""

    def __init__(self, port, compress=0, crypt=0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.tx = Sender(compress == 255, crypt == 255)
        self.rx = Receiver(compress == 255, crypt == 255)
        self.plain = b""

    def handshake(self):
        self.sock.sendall(packet())
        return self.recv_exact(81)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def send(self, data):
        self.sock.sendall(self.tx.pack(data))

    def read_plain(self, n):
        while len(self.plain) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.plain += self.rx.unpack(chunk)
        out, self.plain = self.plain[:n], self.plain[n:]
        return out

    def closed_by_server(self):
        try:
            while True:
                if not self.sock.recv(4096):
                    return True
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


class ServerCase:
    """For a TestCase: start() a game-server, peer() a client, both gone with the test."""

    def start(self, *args):
        srv = Server(*args)
        self.addCleanup(srv.close)
        # Under ThreadSanitizer (make tsan) a report ends the server; say why here.
        self.addCleanup(lambda: self.assertNotIn("ThreadSanitizer", srv.log()))
        self.assertIsNotNone(srv.port, srv.first)
        return srv

    def peer(self, port, compress=0, crypt=0):
        p = Peer(port, compress, crypt)
        self.addCleanup(p.close)
        return p
