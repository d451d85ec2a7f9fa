Wrong command lines get the usage text: without a command status 1,
with an unknown command or the wrong number of arguments 254.
objects: test

  $ ubus
  Usage: ubus [options] <command> [arguments]
  
  Options:
    -s <socket>   connect to the bus at this socket
    -t <seconds>  how long to wait for a reply (default 30; 0 waits for ever)
    -S            plain output: compact JSON, no failure messages
    -v            list: show each object's methods and their arguments
  
  Commands:
    list [<path>]                        objects on the bus (a trailing * matches a prefix)
    call <path> <method> [<message>]     call a method; the message is a JSON object
  [1]
  $ ubus frob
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
  $ ubus call test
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
  $ ubus list a b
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
