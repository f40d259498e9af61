#!/bin/sh
# Publishes the demo's update server tree: versions 1 -> 2 -> 3 and a server list, signed
# with a fresh key. usage: publish.sh BIN_DIR OUT_DIR
# OUT_DIR/keys/update.pub is the key the game ships with; OUT_DIR/server is the web root.
set -e
BIN=$1
OUT=$2
HERE=$(cd "$(dirname "$0")" && pwd)
rm -rf "$OUT/keys" "$OUT/server" "$OUT/v2"
mkdir -p "$OUT/keys" "$OUT/server"
"$BIN/update-sign" keygen "$OUT/keys" >/dev/null
# Version 2 also brings a 4 MiB asset, so the download takes a few progress steps.
rm -rf "$OUT/v2"
cp -r "$HERE/v2" "$OUT/v2"
head -c 4194304 /dev/urandom > "$OUT/v2/data/music.bin"
"$BIN/update-publish" "$OUT/server" 1 2 "$OUT/v2" "$OUT/keys/update.key"
"$BIN/update-publish" "$OUT/server" 2 3 "$HERE/v3" "$OUT/keys/update.key" --server-list "$HERE/serverlist.lua"
# What devices on version 1 will walk: every step, signature and the server list.
"$BIN/update-sign" check-tree "$OUT/keys/update.pub" "$OUT/server" 1
