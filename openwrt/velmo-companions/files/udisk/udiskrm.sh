#!/bin/sh
# udiskrm.sh PATH: removes one file of the disk; the first line says what
# happened. Status 0 when the file is gone.
if rm -f -- "$1" 2>/dev/null && [ ! -e "$1" ] && [ ! -L "$1" ]; then
	echo "removed $1"
	exit 0
fi
echo "rm failed: $1"
exit 1
