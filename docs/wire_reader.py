#!/usr/bin/env python3
"""Reference reader (and writer) of the game protocol: handshake packet, transform stage and
wire format, in plain Python 3. Run as a client: python3 wire_reader.py HOST PORT."""
import os
import socket
import struct
import sys
import zlib

CONST = 0x47524D31


def packet(compress=0, crypt=0):
    """A handshake packet; a server names its transforms (255 on), a client sends 0 and 0."""
    nonce = struct.unpack("<H", os.urandom(2))[0]
    p = bytearray(81)
    struct.pack_into("<IBBBBBH", p, 0, CONST, 1, 0, compress, crypt, 0, nonce)
    p[75] = p[76] = 0xFF
    struct.pack_into("<I", p, 77, nonce ^ CONST)
    return bytes(p)


def read_packet(p):
    """The fields of the peer's 81 bytes; ValueError where the game refuses the packet."""
    ident, version, codec, compress, crypt = struct.unpack_from("<IBBBB", p)
    nonce, check = struct.unpack_from("<H", p, 9)[0], struct.unpack_from("<I", p, 77)[0]
    if check != nonce ^ ident or ident != CONST:
        raise ValueError("not a packet of this protocol")
    return {"version": version, "codec": codec, "compress": compress == 255, "crypt": crypt == 255}


def pack(v):
    """One item: int, float, bytes, list, or dict (int or non-empty bytes keys)."""
    if isinstance(v, bool) or v is None:
        raise TypeError(v)
    if isinstance(v, int):
        return struct.pack("<Bi", 1, v)
    if isinstance(v, float):
        return struct.pack("<Bf", 2, v)
    if isinstance(v, bytes):
        return struct.pack("<BI", 3, len(v)) + v
    if isinstance(v, list):
        body = b"".join(pack(x) for x in v)
    else:  # keys in the game's order: integers ascending, then byte strings
        keys = sorted(v, key=lambda k: (isinstance(k, bytes), k))
        body = b"".join(pack(k) + pack(v[k]) for k in keys)
    return struct.pack("<BIH", 4 if isinstance(v, list) else 5, len(body), len(v) & 0xFFFF) + body


def sync(kind, ident, stamp):
    """A sync record: kind 0 probe, 1 reply (a reply repeats the probe's id and stamp)."""
    return struct.pack("<BIBIq", 0xF1, 18, kind, ident, stamp)


def _swap(b):
    return ((b << 4) | (b >> 4)) & 0xFF


class Writer:
    """One direction, sending: compress(encrypt(items)), one continuous stream."""

    def __init__(self, compress, crypt):
        self.deflate = zlib.compressobj(8) if compress else None
        self.crypt, self.pos = crypt, 0

    def wire(self, data):
        if self.crypt:
            data = bytes(_swap(b) ^ ((self.pos + i) & 0xFF) for i, b in enumerate(data))
            self.pos += len(data)
        if self.deflate:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        return data


class _Short(Exception):
    pass


class Reader:
    """One direction, receiving: feed raw bytes cut anywhere, get the items they complete."""

    def __init__(self, compress, crypt, max_message=4 << 20):
        self.inflate = zlib.decompressobj() if compress else None
        self.crypt, self.pos, self.buf, self.max = crypt, 0, b"", max_message

    def feed(self, raw):
        """-> [("message", value) | ("probe" | "reply", id, stamp)], in stream order."""
        data = self.inflate.decompress(raw) if self.inflate else raw
        if self.crypt:
            data = bytes(_swap(b ^ ((self.pos + i) & 0xFF)) for i, b in enumerate(data))
            self.pos += len(data)
        self.buf += data
        out = []
        while len(self.buf) >= 5:
            syncs = []
            try:
                if self.buf[0] == 0xF1:
                    out.append(self._sync(self.buf, 0))
                    self.buf = self.buf[18:]
                    continue
                if self.buf[0] not in (4, 5):
                    raise ValueError("a message is a list or a map, not tag %d" % self.buf[0])
                value, end, _ = self._item(self.buf, 0, syncs, 1)
            except _Short:
                break  # wait for more bytes
            out += syncs + [("message", value)]
            self.buf = self.buf[end:]
        return out

    @staticmethod
    def _need(b, n):
        if len(b) < n:
            raise _Short()

    def _sync(self, b, i):
        self._need(b, i + 18)
        kind, ident, stamp = struct.unpack_from("<BIq", b, i + 5)
        return ("probe" if kind == 0 else "reply" if kind == 1 else "sync", ident, stamp)

    def _item(self, b, i, syncs, level):
        """-> (value, next offset, bytes it counts for in its container)."""
        self._need(b, i + 5)
        t = b[i]
        if t in (1, 2):
            return struct.unpack_from("<i" if t == 1 else "<f", b, i + 1)[0], i + 5, 5
        n = struct.unpack_from("<I", b, i + 1)[0]
        # the bound, checked at the header: the message's bytes so far (sync records not
        # counted; the message starts at 0) and all this item declares
        if t in (3, 4, 5) and i - 18 * len(syncs) + (5 if t == 3 else 7) + n > self.max:
            raise ValueError("message larger than %d bytes" % self.max)
        if t == 3:
            self._need(b, i + 5 + n)
            return bytes(b[i + 5:i + 5 + n]), i + 5 + n, 5 + n
        if t not in (4, 5):
            raise ValueError("unknown tag %d" % t)
        if level > 10:
            raise ValueError("nested deeper than 10")
        self._need(b, i + 7)
        i, used, out = i + 7, 0, ([] if t == 4 else {})
        while used < n:  # the declared payload; sync records inside count for nothing
            self._need(b, i + 1)
            if b[i] == 0xF1:
                syncs.append(self._sync(b, i))
                i += 18
            elif t == 4:
                x, i, c = self._item(b, i, syncs, level + 1)
                out.append(x)
                used += c
            else:
                if b[i] not in (1, 3):
                    raise ValueError("a map key is an int or a string")
                k, i, c1 = self._item(b, i, syncs, level + 1)
                out[k], i, c2 = self._item(b, i, syncs, level + 1)  # a repeated key: the last wins
                used += c1 + c2
        return out, i, 7 + n


if __name__ == "__main__":  # a client: print what the server sends, answer its probes
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
    s.sendall(packet())
    hs = b""
    while len(hs) < 81:
        hs += s.recv(81 - len(hs)) or sys.exit("closed during the handshake")
    modes = read_packet(hs)
    print("server packet", modes)
    rx, tx = Reader(modes["compress"], modes["crypt"]), Writer(modes["compress"], modes["crypt"])
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        for ev in rx.feed(chunk):
            print(*ev)
            if ev[0] == "probe":
                s.sendall(tx.wire(sync(1, ev[1], ev[2])))
