#!/bin/sh
# Runs the package's init scripts the way /etc/rc.common does, with procd's
# helper functions replaced by recorders, and compares what each script
# declares (header, command line word by word, respawn, output) with what it
# must. Usage: init_scripts_test.sh FILES_DIR
set -u
files=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/init-scripts.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# play SCRIPT FUNCTION RUNNING: the script's first line and header, then every
# helper call FUNCTION makes, one line each with its arguments in brackets.
# pidof finds the program RUNNING times before reporting it gone.
play() {
	head -n 1 "$files/$1"
	(
		log() { printf '%s\n' "$*" >&3; }
		record() {
			line=$1
			shift
			for a in "$@"; do line="$line [$a]"; done
			log "$line"
		}
		procd_open_instance() { record procd_open_instance "$@"; }
		procd_set_param() { record procd_set_param "$@"; }
		procd_append_param() { record procd_append_param "$@"; }
		procd_close_instance() { record procd_close_instance "$@"; }
		procd_send_signal() { record procd_send_signal "$@"; }
		running=$3
		pidof() {
			record pidof "$@"
			[ "$running" -gt 0 ] || return 1
			running=$((running - 1))
		}
		sleep() { record sleep "$@"; }
		. "$files/$1"
		log "START=${START-} STOP=${STOP-} USE_PROCD=${USE_PROCD-}"
		"$2"
	) 3>&1
}

# expect NAME SCRIPT FUNCTION RUNNING, the expected transcript on stdin.
expect() {
	cat > "$work/expected"
	play "$2" "$3" "$4" > "$work/actual" 2>&1
	if diff -u "$work/expected" "$work/actual" > "$work/diff"; then
		echo "ok: $1"
	else
		echo "FAILED: $1"
		cat "$work/diff"
		failures=$((failures + 1))
	fi
}

# start_transcript START WORD...: what a service that runs the command WORD...
# declares, respawned and logged, in a script with the given START.
start_transcript() {
	printf '%s\n' '#!/bin/sh /etc/rc.common' "START=$1 STOP=10 USE_PROCD=1" procd_open_instance
	shift
	line="procd_set_param [command]"
	for w in "$@"; do line="$line [$w]"; done
	printf '%s\n' "$line" "procd_set_param [respawn] [3600] [5] [0]" "procd_set_param [stdout] [1]" \
		"procd_set_param [stderr] [1]" procd_close_instance
}

start_transcript 95 /usr/sbin/tolvad -u > "$work/want"
expect "tolvad serves the removable disk, respawned" tolvad.init start_service 0 < "$work/want"
start_transcript 99 /usr/sbin/streamcap all > "$work/want"
expect "streamcap captures both streams, late, respawned" streamcap.init start_service 0 < "$work/want"
start_transcript 95 /usr/sbin/inputbridge > "$work/want"
expect "inputbridge runs without arguments, respawned" inputbridge.init start_service 0 < "$work/want"

expect "stopping tolvad asks for SIGINT and waits for its exit" tolvad.init stop_service 1 <<'END'
#!/bin/sh /etc/rc.common
START=95 STOP=10 USE_PROCD=1
procd_send_signal [tolvad] [*] [INT]
pidof [tolvad]
sleep [1]
pidof [tolvad]
END

expect "a tolvad that doesn't end is left to procd after 3 s" tolvad.init stop_service 100 <<'END'
#!/bin/sh /etc/rc.common
START=95 STOP=10 USE_PROCD=1
procd_send_signal [tolvad] [*] [INT]
pidof [tolvad]
sleep [1]
pidof [tolvad]
sleep [1]
pidof [tolvad]
sleep [1]
END

[ "$failures" -eq 0 ]
