-- The game's server list, published signed next to the update packages.
return {
  { name = "demo-1", host = "127.0.0.1", port = 7001 },
  { name = "demo-2", host = "127.0.0.1", port = 7002 },
}
