-- A game that updates itself at start: the shared watcher does the work.
require("script.update_watch")
