With standard error on a terminal a failed call exits with the bus status
itself and names it in a short line; a negative status is left unnamed; -S
prints no failure there either.
objects: test

  $ on_tty ubus call test status '{"status":6}'
  Command failed: Permission denied
  [6]
  $ on_tty ubus call test status '{"status":2}'
  Command failed: Invalid argument
  [2]
  $ on_tty ubus call test echo '{bad'
  Command failed: Parsing message data failed
  [12]
  $ on_tty ubus call test status '{"status":-1}'
  [255]
  $ on_tty ubus -S call test status '{"status":6}'
  [6]
  $ on_tty ubus -S call test echo '{"id":1}'
  {"id":1}
