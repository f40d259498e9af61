#!/usr/bin/env python3
"""Servers that flood the client with small valid messages.

1. A normal burst arrives in one update. Then an inflate bomb of two million tiny maps (14 MB
   inflated from about 22 KiB on the wire) and the server's close at once: the script gets them
   over many updates, none above the per-update budget, all in order, then the close (4).
2. An endless bomb of the same kind (up to 3 MB on the wire, 200 million messages): the script
   takes 100 updates of it (40 under a sanitizer) and closes. Meanwhile the client stops reading its socket, so TCP
   holds the server back: the server gets only a small part of the bomb into the connection.

game-host's resident memory stays far below what the floods would take at once."""
import os
import resource
import socket
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_events"))
from net_case import CONST, RawServer, check, main, read_inflated, server_packet, w_item  # noqa: E402

BURST = 200  # messages of the normal burst, sent in one write
MARKS = 200  # numbered messages in the first flood
FILL = 10000  # empty maps after each numbered message
BUDGET = 10000  # the client's default messages per update
ENDLESS = 20000  # numbered messages the second flood has to offer
EMPTY_MAP = struct.pack("<BIH", 5, 0, 0)
accepted = []  # what the second server got into the connection


def endless_flood(z):
    """Chunks of [k] and FILL empty maps, k = 1, 2, ... After a full flush the compressor
    starts afresh, so the block of empty maps is compressed once and repeated."""
    z2 = zlib.compressobj(9)
    z2.compress(b"-")
    z2.flush(zlib.Z_FULL_FLUSH)
    fill = z2.compress(EMPTY_MAP * FILL) + z2.flush(zlib.Z_FULL_FLUSH)
    for first in range(1, ENDLESS + 1, 64):
        yield b"".join(z.compress(w_item([k])) + z.flush(zlib.Z_FULL_FLUSH) + fill
                       for k in range(first, min(first + 64, ENDLESS + 1)))


def script(n, peer):
    hs = peer.read_exact(81)
    check(struct.unpack_from("<I", hs, 0)[0] == CONST, "client handshake constant")
    z, d, buf = zlib.compressobj(9), zlib.decompressobj(), [b""]
    if n == 2:
        # A fixed send buffer: the kernel's autotuning would take megabytes on loopback.
        peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    peer.send(server_packet(compress=255))
    if n == 1:
        check(read_inflated(peer, d, buf) == {b"step": 1}, "step 1")
        burst = b"".join(w_item({"seq": i, "text": "message %d of the burst" % i}) for i in range(1, BURST + 1))
        peer.send(z.compress(burst) + z.flush(zlib.Z_SYNC_FLUSH))
        check(read_inflated(peer, d, buf) == {b"step": 2}, "step 2")
        fill = EMPTY_MAP * FILL
        parts = []
        for k in range(1, MARKS + 1):
            parts.append(z.compress(w_item([k])))
            parts.append(z.compress(fill))
        parts.append(z.compress(w_item([0, MARKS * (FILL + 1)])))
        parts.append(z.flush(zlib.Z_SYNC_FLUSH))
        wire = b"".join(parts)
        print("flood: %d messages, %d bytes inflated, %d on the wire" %
              (MARKS * (FILL + 1) + 1, MARKS * (len(fill) + 12) + 20, len(wire)), flush=True)
        peer.sock.settimeout(60)
        peer.sock.sendall(wire)
        # Closed at once: the close must reach the script after every message.
    else:
        check(read_inflated(peer, d, buf) == {b"step": 3}, "step 3")
        sent = 0
        peer.sock.settimeout(60)
        try:
            for chunk in endless_flood(z):
                peer.sock.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # the client closed
        accepted.append(sent)
        print("endless flood: the server got %d bytes into the connection" % sent, flush=True)


def body(case):
    global MARKS
    if case.sanitize:
        MARKS = 50  # a smaller flood: the sanitizer build checks the same paths, not the memory
    srv = RawServer(script)
    try:
        rc, log = case.run({"port": srv.port, "marks": MARKS, "fill": FILL, "burst": BURST, "budget": BUDGET,
                            "endless": 40 if case.sanitize else 100}, frames=20000, fps=500)
    finally:
        srv.close()
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    print("game-host peak resident memory: %.0f MB" % peak_mb)
    check(rc == 0, "game-host exited with %d" % rc)
    check(srv.done == [1, 2], "connections served: %s" % srv.done)
    # 100 updates at 10240 bytes a read would have taken over 1 MB.
    check(accepted and accepted[0] < 768 * 1024, "the server was held back: %s" % accepted)
    if not case.sanitize:  # the sanitizer's shadow memory and quarantine say nothing here
        check(peak_mb < 80, "game-host peak resident memory %.0f MB" % peak_mb)


if __name__ == "__main__":
    sys.exit(main(body))
