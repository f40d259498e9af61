// game-server: the reference game server. It speaks the server side of the
// client connection with the project's own protocol pieces (handshake packet,
// transform stage, stream codec, message builder and walker) on one epoll loop
// per thread.
#include "common/cli.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  gs::Options opt;
  int r = gs::parseArgs(argc, argv, opt);
  if (r == 1) return 0;
  if (r == 2) return 2;
  tools::showDiagnosticsUnshared(opt.verbose);
  gs::Server server(opt);
  return server.run();
}
