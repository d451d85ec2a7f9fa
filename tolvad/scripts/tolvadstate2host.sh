#!/bin/sh
# Host version: tells "the host" the daemon's state by noting it in the log.
. "$(dirname "$0")/common.sh"
note "tolvadstate2host.sh $1"
exit 0
