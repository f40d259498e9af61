-- Only version 3 of the content has this script: the demo can load it once the update is in.
return {
  name = "winter event",
  describe = function() return "winter event, loaded from the version 3 update" end,
}
