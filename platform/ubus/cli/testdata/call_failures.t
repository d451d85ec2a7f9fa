A call that fails, run from a script (standard error is no terminal): the
failure is named with the command line, and the exit status is 256 minus the
bus status. Status 2 adds the usage text and exits 254; a negative status
adds a line naming its opposite, which is also the exit status. A lookup that
finds nothing exits with its own status, as does anything with -S, which
prints no failure.
objects: test

  $ ubus call test nope
  Command failed: ubus call test nope (Method not found)
  [253]
  $ ubus call test status '{"status":4}'
  Command failed: ubus call test status {"status":4} (Not found)
  [252]
  $ ubus call test status '{"status":6}'
  Command failed: ubus call test status {"status":6} (Permission denied)
  [250]
  $ ubus call test status '{"status":99}'
  Command failed: ubus call test status {"status":99} (Unknown error: 99)
  [157]
  $ ubus call test status '{"status":-1}'
  Command failed: ubus call test status {"status":-1} (Unknown error: -1)
  Command failed: Invalid command
  [1]
  $ ubus call test status '{"status":-6}'
  Command failed: ubus call test status {"status":-6} (Unknown error: -6)
  Command failed: Permission denied
  [6]
  $ ubus call test status '{"status":2}'
  Command failed: ubus call test status {"status":2} (Invalid argument)
  Usage: ubus [options] <command> [arguments]
  
  Options:
    -s <socket>   connect to the bus at this socket
    -t <seconds>  how long to wait for a reply (default 30; 0 waits for ever)
    -S            plain output: compact JSON, no failure messages
    -v            list: show each object's methods and their arguments
  
  Commands:
    list [<path>]                        objects on the bus (a trailing * matches a prefix)
    call <path> <method> [<message>]     call a method; the message is a JSON object
  [254]
  $ ubus -t 1 call test slow
  Command failed: ubus call test slow (Request timed out)
  [249]
  $ ubus call nobody echo
  Command failed: Not found
  [4]

With -S only the status tells.

  $ ubus -S call test status '{"status":6}'
  [6]
  $ ubus -S call test status '{"status":-1}'
  [255]
  $ ubus -S call test status '{"status":2}'
  [2]
  $ ubus -S call nobody echo
  [4]

Without a daemon there is nothing to call.

  $ ubus -s missing.sock call test echo
  Failed to connect to ubus
  [255]
  $ ubus -S -s missing.sock list
  [255]
