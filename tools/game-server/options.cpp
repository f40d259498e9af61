// game-server's usage text and option reading.
#include "options.h"

#include <sched.h>

#include <cstdio>

#include "common/cli.h"

namespace gs {

// Defaults and limits are repeated here by hand, so a change in Options or parseArgs() has to be
// made here too: 1048576, for instance, is the size_t(1) << 20 of maxQueued.
const char kUsage[] =
    "usage: game-server [options]\n"
    "\n"
    "Reference game server: accepts clients, checks each client's handshake packet,\n"
    "answers with its own, then runs the transform stage and the message codec.\n"
    "Every message a client sends is echoed back unchanged (unless --no-echo).\n"
    "\n"
    "options:\n"
    "  --host ADDR       IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N          TCP port (default 0: a free port is picked)\n"
    "  --compress        compress the streams (255 in the handshake's compression byte)\n"
    "  --crypt           encrypt the streams (255 in the handshake's encryption byte)\n"
    "  --greet           send one message right after the handshake:\n"
    "                    a map {\"type\": \"greet\", \"text\": \"welcome\"}\n"
    "  --probe-ms N      send a sync probe every N ms; log each measured delay\n"
    "  --close-after N   close a connection after its N-th message (echoed first)\n"
    "  --no-echo         receive messages without answering them\n"
    "  --threads N       event loops, each serving its own connections (default: one\n"
    "                    per core); one more thread accepts and hands connections out\n"
    "  --max-queued B    stop reading a connection once B bytes of its output wait to\n"
    "                    be sent, until they drain below B/2 (default 1048576)\n"
    "  --max-message B   close a connection that sends a message larger than B bytes\n"
    "                    (packed size, header included; default 4194304, the bound\n"
    "                    the game's client applies to what it receives)\n"
    "  --handshake-timeout S  close a connection whose handshake is not done after S\n"
    "                    seconds (default 10; 0: never)\n"
    "  --idle-timeout S  close a connection that sent nothing for S seconds (default 0:\n"
    "                    never); while its reading is stopped by --max-queued, one whose\n"
    "                    output made no progress for S seconds\n"
    "  --stats-every S   print a stats line every S seconds (default 0: only on SIGUSR1)\n"
    "  --verbose         also print the libraries' diagnostic lines\n"
    "  -h, --help        this text\n"
    "\n"
    "output:\n"
    "  stdout, first and only line:  listening ADDR:PORT   (the port actually bound)\n"
    "  stderr, per connection:       game-server: conn ID open PEER\n"
    "                                game-server: conn ID closed (REASON) in=N out=N\n"
    "          per probe reply:      game-server: conn ID probe delay MS ms\n"
    "          stats (--stats-every, SIGUSR1):\n"
    "            game-server: stats connections=N messages_in=N messages_out=N\n"
    "              bytes_in=N bytes_out=N queued=N closed=N (REASON=N, ...)\n"
    "  close reasons: peer closed, read error, write error, bad handshake: check value,\n"
    "  bad handshake: constant, cannot start the stream, malformed message, message too\n"
    "  large, transform failed, cannot encode the echo, close-after, handshake timeout,\n"
    "  idle timeout, shutdown\n"
    "\n"
    "Out of descriptors, it stops accepting for 100 ms at a time (one line per episode)\n"
    "and goes on serving the open connections.\n"
    "SIGUSR1 prints a stats line at once. SIGINT or SIGTERM closes every connection and\n"
    "exits with 0.\n"
    "exit codes: 0 after a signal, 1 cannot listen, 2 bad command line.\n";

// Reads options from left to right and stops at the first bad one, leaving in o what was set
// before it. A repeated option overrides the earlier one. On a result of 1 or 2 the caller should
// not use o, as threads may still be 0.
int parseArgs(int argc, char** argv, Options& o) {
  tools::ArgReader args("game-server", argc, argv);
  while (args.next()) {
    const std::string& a = args.option();
    // Takes numbers meant for int and size_t fields; the casts come after the range check, so they
    // lose nothing. The fields that are long themselves are filled directly.
    long n = 0;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 1;
    } else if (a == "--host") {
      if (!args.text("an address", o.host)) return 2;
    } else if (a == "--port") {
      // 0 is allowed and lets the system pick a free port, which the "listening" line then shows.
      if (!args.number(0, 65535, n)) return 2;
      o.port = static_cast<int>(n);
    } else if (a == "--compress") {
      o.compress = true;
    } else if (a == "--crypt") {
      o.crypt = true;
    } else if (a == "--greet") {
      o.greet = true;
    } else if (a == "--no-echo") {
      o.echo = false;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--probe-ms") {
      // 0 is refused because in Options it means "no probes", which is had by leaving the option
      // out. The upper bound is one hour.
      if (!args.number(1, 3600000, o.probeMs)) return 2;
    } else if (a == "--close-after") {
      // Starts at 1 for the same reason: 0 in Options means no message limit.
      if (!args.number(1, 2000000000, o.closeAfter)) return 2;
    } else if (a == "--threads") {
      // 0 is refused, as it marks "not given" until the end of this function.
      if (!args.number(1, 256, n)) return 2;
      o.threads = static_cast<int>(n);
    } else if (a == "--max-queued") {
      // The lower bound keeps the resume mark, half of this value, at 512 or more. A mark of 0
      // could never be reached, since the queue would have to fall below it. The upper bound needs
      // a 64-bit long.
      if (!args.number(1024, 1L << 40, n)) return 2;
      o.maxQueued = static_cast<size_t>(n);
    } else if (a == "--max-message") {
      if (!args.number(16, 0x7FFFFFBFL, n)) return 2;
      o.maxMessage = static_cast<size_t>(n);
    } else if (a == "--handshake-timeout") {
      // The field is a double and EventLoop turns it into whole milliseconds, so 2.5 becomes 2500.
      // At 0 no handshake timer is ever added.
      if (!args.seconds(0, 86400, o.handshakeTimeout)) return 2;
    } else if (a == "--idle-timeout") {
      // The upper bound is one week, 604800 seconds.
      if (!args.seconds(0, 86400 * 7, o.idleTimeout)) return 2;
    } else if (a == "--stats-every") {
      if (!args.seconds(0, 86400, o.statsEvery)) return 2;
    } else {
      args.unknown(kUsage);
      return 2;
    }
  }
  // Filled in after the loop, so the cores are counted only when no --threads was given.
  if (o.threads == 0) o.threads = coreCount();
  return 0;
}

// Counts the cores in the process's affinity mask rather than those of the machine: restricted to
// 2 cores out of 16, it returns 2. If the mask cannot be read it returns 1, so there is always at
// least one event loop, which the acceptor's modulo by the number of loops depends on.
int coreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return 1;
}

}  // namespace gs
