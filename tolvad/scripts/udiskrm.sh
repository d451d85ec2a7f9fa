#!/bin/sh
# Host version: removes one file and prints one line about it.
. "$(dirname "$0")/common.sh"
note "udiskrm.sh $1"
if failing rm; then
  echo "rm failed: $1"
  exit 3
fi
if rm -f -- "$1" 2>/dev/null && [ ! -e "$1" ]; then
  echo "removed $1"
  exit 0
fi
echo "rm failed: $1"
exit 1
