#!/bin/sh
# The demo: packs the demo game (demo/game/) into a fresh assets directory's data.scp with the
# build's scp and plays it in the build's game-host. `make demo` runs it on build/.
#
#   demo/run.sh BUILD_DIR
#
# The game runs its chapters in order (the list and the chapter convention are at the top of
# demo/game/script/main.lua) and ends by itself: exit code 0 when every chapter went well.
#
# Services. A chapter that needs a peer (a game server, an update server, ...) gets it from
# the SERVICES section below: start the peer there on 127.0.0.1 with a port of its own
# choosing (port 0, then read the port it reports), add its pid to PIDS so the trap stops it
# on exit, and add a line "key = value," to CONFIG. The lines end up in the generated
# script/demo/config.lua beside the pack, which main.lua hands to every chapter as ctx.config.
set -eu

BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$BUILD/bin" 2>/dev/null && pwd) || { echo "demo: no $BUILD/bin (build first: make build)" >&2; exit 2; }
for tool in scp game-host; do
  [ -x "$BIN/$tool" ] || { echo "demo: $BIN/$tool is missing (build first: make build)" >&2; exit 2; }
done

# Everything of one run (assets, writable directory, logs) stays here for a look afterwards.
WORK=${DEMO_WORK:-$(cd "$BUILD" && pwd)/demo}
rm -rf "$WORK"
ASSETS=$WORK/assets
mkdir -p "$ASSETS" "$WORK/writable" "$WORK/logs"

PIDS=""
cleanup() {
  for pid in $PIDS; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$BIN/scp" pack "$ASSETS/data.scp" "$HERE/game" >/dev/null

# Extra game-host options a chapter needs (for example a class path for the Java side).
HOST_ARGS=""
# Lines of the generated config table, e.g. 'gameServer = { host = "127.0.0.1", port = 4242 },'
CONFIG=""

# ---- SERVICES: start peers here (see above) ----

# -- Hot update (chapter "update"): versions 1 -> 2 -> 3 and a server list, published and
# -- signed with a fresh key by demo/update/publish.sh, served by python3 -m http.server on a
# -- free port. The game ships as version 1 with the public key among its packaged assets.
for tool in update-sign update-publish; do
  [ -x "$BIN/$tool" ] || { echo "demo: $BIN/$tool is missing (build first: make build)" >&2; exit 2; }
done
"$HERE/update/publish.sh" "$BIN" "$WORK/update" > "$WORK/logs/update-publish.log" || {
  echo "demo: publishing the update failed; its log:" >&2
  cat "$WORK/logs/update-publish.log" >&2
  exit 1
}
cp "$WORK/update/keys/update.pub" "$ASSETS/update.pub"
echo 1 > "$ASSETS/version.txt"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/update/server" \
  > "$WORK/logs/update-server.out" 2> "$WORK/logs/update-server.log" &
PIDS="$PIDS $!"
update_port=""
for _ in $(seq 1 100); do
  update_port=$(sed -n 's/.* port \([0-9][0-9]*\) .*/\1/p' "$WORK/logs/update-server.out")
  [ -n "$update_port" ] && break
  sleep 0.1
done
[ -n "$update_port" ] || { echo "demo: the update server did not start" >&2; exit 1; }
CONFIG="${CONFIG:+$CONFIG
}update = { root = \"http://127.0.0.1:$update_port/\", list = \"http://127.0.0.1:$update_port/serverlist.lua\" },"
# -- end of hot update

# -- Game server (chapter "network"): the reference game-server on a free port, with
# -- compressed and encrypted streams, a greeting, and closing each connection after its
# -- 4th message, so that the chapter also sees the server end the connection.
[ -x "$BIN/game-server" ] || { echo "demo: $BIN/game-server is missing (build first: make build)" >&2; exit 2; }
"$BIN/game-server" --port 0 --compress --crypt --greet --close-after 4 \
  > "$WORK/logs/game-server.out" 2> "$WORK/logs/game-server.log" &
PIDS="$PIDS $!"
game_port=""
for _ in $(seq 1 100); do
  game_port=$(sed -n 's/^listening .*:\([0-9][0-9]*\)$/\1/p' "$WORK/logs/game-server.out")
  [ -n "$game_port" ] && break
  sleep 0.1
done
[ -n "$game_port" ] || { echo "demo: the game server did not start" >&2; exit 1; }
CONFIG="${CONFIG:+$CONFIG
}gameServer = { host = \"127.0.0.1\", port = $game_port },"
# -- end of game server

# ---- end of SERVICES ----

# ---- Java side: the demo's com.util.LuaInterface, compiled for game-host's JVM ----
if command -v javac >/dev/null 2>&1; then
  mkdir -p "$WORK/classes"
  javac --release 17 -encoding UTF-8 -d "$WORK/classes" "$HERE/java/com/util/LuaInterface.java"
  HOST_ARGS="$HOST_ARGS --classpath $WORK/classes"
  CONFIG="${CONFIG:+$CONFIG
}javaClasses = true,"
else
  echo "demo: javac not found; the Java chapter runs without the demo's Java class" >&2
fi
# ---- end of Java side ----

mkdir -p "$ASSETS/script/demo"
{
  echo "-- Written by demo/run.sh: where the services of this run listen."
  echo "return {"
  [ -n "$CONFIG" ] && printf '%s\n' "$CONFIG"
  echo "}"
} > "$ASSETS/script/demo/config.lua"

# 60 frames a second, as on a device; the frame limit only stops a demo that hangs.
set +e
# shellcheck disable=SC2086
"$BIN/game-host" --assets "$ASSETS" --writable "$WORK/writable" --frames 7200 --require-exit $HOST_ARGS \
  2> "$WORK/logs/game-host.log"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  echo "demo: game-host exited with $rc; its log:" >&2
  cat "$WORK/logs/game-host.log" >&2
fi
exit $rc
