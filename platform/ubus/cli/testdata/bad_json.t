A message that is not one whole JSON object is refused before the lookup,
as a failed call with "Parsing message data failed" (status 12).
objects: test

  $ ubus call test echo '{bad'
  Command failed: ubus call test echo {bad (Parsing message data failed)
  [244]
  $ ubus call test echo '[1,2]'
  Command failed: ubus call test echo [1,2] (Parsing message data failed)
  [244]
  $ ubus call test echo '"text"'
  Command failed: ubus call test echo "text" (Parsing message data failed)
  [244]
  $ ubus call test echo 42
  Command failed: ubus call test echo 42 (Parsing message data failed)
  [244]
  $ ubus call test echo '{"id":1'
  Command failed: ubus call test echo {"id":1 (Parsing message data failed)
  [244]
  $ ubus call test echo ''
  Command failed: ubus call test echo  (Parsing message data failed)
  [244]
  $ ubus call nobody echo '{bad'
  Command failed: ubus call nobody echo {bad (Parsing message data failed)
  [244]
  $ ubus -S call test echo '{bad'
  [12]

The connection comes first.

  $ ubus -s missing.sock call test echo '{bad'
  Failed to connect to ubus
  [255]
