A bus without objects lists nothing and has nothing to call.

  $ ubus list
  $ ubus -v list
  $ ubus call test echo
  Command failed: Not found
  [4]
