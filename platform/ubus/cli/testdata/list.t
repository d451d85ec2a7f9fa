Listing objects: one path per line in byte order, a trailing * matching a
prefix; with -v each object's id and, per method, its arguments with their
types.
objects: test alpha

  $ ubus list
  alpha
  test
  $ ubus list 'te*'
  test
  $ ubus -v list test
  'test' @[0-9a-f]{8} (re)
  	"echo":{"msg":"String","id":"Integer"}
  	"twice":{}
  	"status":{"status":"Integer"}
  	"slow":{}
  $ ubus list nope
  Command failed: Not found
  [4]
  $ ubus list 'nope*'
  Command failed: Not found
  [4]
  $ ubus -S list nope
  [4]
