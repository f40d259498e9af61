// Entry translation unit of libgame.so; the exported entry points live in game/app.
