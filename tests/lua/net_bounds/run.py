#!/usr/bin/env python3
"""Hostile servers against the largest-message bound: a message near the bound arrives
whole; an inflate bomb (a list declaring 1 GiB, then 256 MiB of items in about 250 KiB on
the wire) and a string declared 2 GiB each fail the connection with event 8, while
game-host's resident memory stays far below what the servers declared or inflate to."""
import os
import resource
import socket
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_events"))
from net_case import CONST, RawServer, check, main, read_inflated, server_packet, w_item  # noqa: E402

BIG = 3 << 20  # a string near the 4 MiB default bound


def push(peer, data):
    """Sends what the client takes; it stops reading once it has failed the connection."""
    peer.sock.settimeout(5)
    try:
        peer.sock.sendall(data)
    except OSError:
        pass


def script(n, peer):
    hs = peer.read_exact(81)
    check(struct.unpack_from("<I", hs, 0)[0] == CONST, "client handshake constant")
    if n == 1:
        # Compressed connection (real zlib as the peer's deflate).
        z, d, buf = zlib.compressobj(9), zlib.decompressobj(), [b""]
        peer.send(server_packet(compress=255))
        check(read_inflated(peer, d, buf) == {b"step": 1}, "step 1")
        big = w_item({"seq": 1, "s": b"x" * BIG})
        peer.send(z.compress(big) + z.flush(zlib.Z_SYNC_FLUSH))
        check(read_inflated(peer, d, buf) == {b"step": 2}, "step 2")
        bomb = [z.compress(struct.pack("<BIH", 4, 1 << 30, 0))]
        items = b"\x01\x00\x00\x00\x00" * (1 << 20)
        for _ in range(50):
            bomb.append(z.compress(items))
        bomb.append(z.flush(zlib.Z_SYNC_FLUSH))
        wire = b"".join(bomb)
        check(len(wire) < 1 << 20, "the bomb is small on the wire: %d" % len(wire))
        push(peer, wire)
        peer.sock.settimeout(20)
        try:
            peer.sock.recv(1)  # until the client closes (its next connect)
        except OSError:
            pass
    elif n == 2:
        # Plain connection: a string declared 2 GiB, then bytes for as long as they are taken.
        peer.send(server_packet())
        check(peer.read_message() == {b"step": 3}, "step 3")
        push(peer, struct.pack("<BIH", 5, 0x80000010, 1) + w_item("k") + struct.pack("<BI", 3, 0x80000000))
        chunk = b"A" * (1 << 20)
        peer.sock.settimeout(2)
        try:
            for _ in range(64):
                peer.sock.sendall(chunk)
        except OSError:
            pass


def body(case):
    srv = RawServer(script)
    try:
        rc, log = case.run({"port": srv.port})
    finally:
        srv.close()
    check(rc == 0, "game-host exited with %d" % rc)
    check(srv.done == [1, 2], "connections served: %s" % srv.done)
    check(log.count("larger than the limit of 4194304 bytes") == 2, "both failures name the bound")
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    print("game-host peak resident memory: %.0f MB" % peak_mb)
    if not case.sanitize:  # the sanitizer's shadow memory and quarantine say nothing here
        check(peak_mb < 200, "game-host peak resident memory %.0f MB" % peak_mb)


if __name__ == "__main__":
    sys.exit(main(body))
