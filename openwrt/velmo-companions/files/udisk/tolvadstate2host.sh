#!/bin/sh
# tolvadstate2host.sh start|stop: tolvad's state, on a system with no host
# to tell, goes to the system log.
case "$1" in
start | stop) logger -t tolvad "state: $1" ;;
*) exit 1 ;;
esac
