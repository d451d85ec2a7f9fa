Calls: each reply is printed as its own JSON document, pretty by default
and compact with -S; a call without a message sends an empty one, and a
call answered without data prints nothing.
objects: test

  $ ubus call test echo '{"msg":"hi","id":5}'
  {
  	"msg": "hi",
  	"id": 5
  }
  $ ubus -S call test echo '{"msg":"hi"}'
  {"msg":"hi"}
  $ ubus call test echo
  {
  	
  }
  $ ubus -S call test twice
  {"n":1}
  {"n":2}
  $ ubus call test status
  $ ubus call test status '{"status":0}'

What follows the first complete object is ignored.

  $ ubus -S call test echo '{"id":1} and more'
  {"id":1}
