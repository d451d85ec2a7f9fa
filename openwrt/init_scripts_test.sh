#!/bin/sh
# The package's init scripts, run as OpenWrt runs them: under BusyBox ash,
# through rc.common, with procd's helpers and UCI (the stand-ins in
# system/), and with a PATH that holds only recorders, so that every
# command a script runs is recorded and any other fails the test.
# Where strace can trace, every program started is also watched, so that one
# run by its path, past the recorders, fails the test too.
# Checks what procd is told for each UCI option (a table), and the start,
# stop, reload, trigger and enable flow of each service; the flow checks must
# in turn fail on scripts broken on purpose.
# Usage: init_scripts_test.sh PACKAGE_DIR SYSTEM_DIR
set -u
pkg=$1
system=$2
bb=$(command -v busybox) || {
	echo "busybox is missing (Debian package busybox): scripts/deps.sh installs it"
	exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/init-scripts.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
roots=0
quiet=

strace=$(command -v strace)
if [ -z "$strace" ]; then
	echo "note: no strace (Debian package strace): programs run by their path go unwatched"
elif ! "$strace" -f --seccomp-bpf -qq -e trace=execve -o /dev/null /bin/true 2>"$work/strace.err"; then
	echo "note: strace cannot trace here ($(head -n 1 "$work/strace.err")): programs run by their path go unwatched"
	strace=
fi

fail() {
	[ -n "$quiet" ] || printf 'FAILED: %s\n' "$*"
	failures=$((failures + 1))
}

# same NAME EXPECTED ACTUAL: a failure with the difference unless equal.
same() {
	[ "$2" = "$3" ] && return 0
	fail "$1"
	if [ -z "$quiet" ]; then
		printf '%s\n' "$2" >"$work/expected"
		printf '%s\n' "$3" >"$work/actual"
		diff -u "$work/expected" "$work/actual" | tail -n +3
	fi
	return 1
}

# newroot [SCRIPT_DIR]: a fresh system tree with the package's init scripts
# (from SCRIPT_DIR, the package's files/ by default) and configs, the
# stand-ins and the recorders; its path in $root.
newroot() {
	roots=$((roots + 1))
	root=$work/root$roots
	mkdir -p "$root/etc/init.d" "$root/etc/config" "$root/etc/rc.d" "$root/var/run/procd" \
		"$root/var/log" "$root/bin"
	cp -R "$system/etc" "$system/lib" "$root/"
	for s in tolvad streamcap inputbridge; do
		cp "${1:-$pkg/files}/$s.init" "$root/etc/init.d/$s"
		chmod 755 "$root/etc/init.d/$s"
		cp "$pkg/files/$s.config" "$root/etc/config/$s"
	done
	mkdir -p "$root/lib/standin/host"
	mkdir -p "$root/etc/hotplug.d/block" "$root/tmp"
	cp "$pkg/files/udisk/tolvad-udisk.hotplug" "$root/etc/hotplug.d/block/60-tolvad-udisk"
	for c in uci ubus ln rm mkdir logger; do
		ln -s ../lib/standin/record "$root/bin/$c"
	done
	for c in ln rm mkdir; do
		ln -s "$(command -v "$c")" "$root/lib/standin/host/$c"
	done
	: >"$root/record"
}

# run [VARIABLE=VALUE]... COMMAND ARG...: COMMAND in the root's bare
# environment, with those variables too; its output in
# $root/out and $root/err, its status in $status. With strace, each program
# started must be BusyBox's ash, a recorder or a host tool a recorder hands
# on to.
run() {
	vars=
	while :; do
		case $1 in
		*=*) vars="$vars $1" && shift ;;
		*) break ;;
		esac
	done
	# shellcheck disable=SC2086
	env -i PATH="$root/bin" OPENWRT_ROOT="$root" OPENWRT_RECORD="$root/record" OPENWRT_BUSYBOX="$bb" $vars \
		${strace:+"$strace" -f --seccomp-bpf -qq -e trace=execve -e signal=none -o "$root/execs"} \
		"$@" >"$root/out" 2>"$root/err"
	status=$?
	[ -n "$strace" ] || return 0
	stray=$(awk -v bb="$bb" -v bin="$root/bin/" -v host="$root/lib/standin/host/" '
		/execve\(/ && / = 0$/ {
			file = $0; sub(/^[^"]*"/, "", file); sub(/".*/, "", file)
			args = $0; sub(/^[^[]*\[/, "", args)
			if (file == bb && args ~ /^"[^"]*", "ash"/) next
			if (index(file, bin) == 1 || index(file, host) == 1) next
			print file
		}' "$root/execs")
	same "programs run past the recorders" "" "$stray"
}

# script NAME ACTION: what "/etc/init.d/NAME ACTION" does, by the script's
# own first line.
script() {
	line=$(head -n 1 "$root/etc/init.d/$1")
	if [ "$line" != "#!/bin/sh /etc/rc.common" ]; then
		fail "$1: first line is \"$line\""
		status=1
		return
	fi
	run "$bb" ash "$root/etc/rc.common" "$root/etc/init.d/$1" "$2"
}

# reload_config PACKAGE: the event that reload_config sends for a changed
# /etc/config/PACKAGE.
reload_config() {
	run "$root/bin/ubus" call service event "{\"type\":\"config.change\",\"data\":{\"package\":\"$1\"}}"
}

# clean NAME: the step left nothing on stderr and ended with status 0.
clean() {
	same "$1: status" 0 "$status"
	same "$1: stderr" "" "$(cat "$root/err")"
}

# taken FILE: the file's lines since the last look (the file is emptied);
# of procd's messages in the record only the method.
taken() {
	sed 's/^\(ubus \[call\] \[service\] \[[a-z]*\]\) \[service\\t.*/\1/' "$root/$1" 2>/dev/null
	: >"$root/$1"
}

# state SERVICE: what procd keeps of the service, one line per instance
# parameter (INSTANCE TYPE [WORD]...) and per trigger.
state() {
	[ -f "$root/var/run/procd/$1.service" ] || return 0
	(. "$root/var/run/procd/$1.service" && printf '%s\n' "$_have") | awk -F '\t' '
		$1 == "param" { line = $2 " " $3; for (i = 4; i <= NF; i++) line = line " [" $i "]"; print line }
		$1 == "trigger" { print "trigger " $2 " " $3 " -> " $4 " " $5 }
	'
}

# configure SERVICE EDIT...: each EDIT of /etc/config/SERVICE is
# SECTION.OPTION=VALUE (set) or -SECTION.OPTION (removed).
configure() {
	f=$root/etc/config/$1
	shift
	for e in "$@"; do
		case $e in
		-*) sec=${e#-} sec=${sec%%.*} opt=${e#*.} val= del=1 ;;
		*) sec=${e%%.*} opt=${e#*.} opt=${opt%%=*} val=${e#*=} del= ;;
		esac
		awk -v sec="$sec" -v opt="$opt" -v val="$val" -v del="$del" '
			function add() { if (in_sec && !del) { gsub(/'\''/, "'\''\\'\'''\''", val); print "\toption " opt " '\''" val "'\''" }; in_sec = 0 }
			/^config / { add(); in_sec = ($3 == "'\''" sec "'\''") }
			in_sec && $1 == "option" && $2 == opt { next }
			{ print }
			END { add() }
		' "$f" >"$f.new" && mv "$f.new" "$f"
	done
}

# --- each UCI option reaches procd -------------------------------------
# service | edits of its config (;) | parameter | the parameter's words.
# The shipped configs hold the programs' defaults.
while IFS='|' read -r service edits param want; do
	case $service in "" | "#"*) continue ;; esac
	newroot
	old_ifs=$IFS
	IFS=';'
	# shellcheck disable=SC2086
	[ "$edits" = - ] || configure "$service" $edits
	IFS=$old_ifs
	script "$service" start
	clean "$service start with $edits"
	got=$(state "$service" | sed -n "s/^instance1 $param\( \|\$\)//p")
	[ -n "$(state "$service" | grep '^instance1 ')" ] || got="(no instance)"
	same "$service with $edits: $param" "$want" "$got"
done <<'END'
tolvad|-|command|[/usr/sbin/tolvad] [-u]
tolvad|main.udisk=0;main.root=/mnt/data|command|[/usr/sbin/tolvad] [-r] [/mnt/data]
tolvad|main.root=/media/my disk|command|[/usr/sbin/tolvad] [-u] [-r] [/media/my disk]
tolvad|main.root=/mnt/it's $(reboot) `id`;main.udisk=no|command|[/usr/sbin/tolvad] [-r] [/mnt/it's $(reboot) `id`]
tolvad|main.debug=1|command|[/usr/sbin/tolvad] [-u] [-d]
tolvad|main.sync_on_close=yes|command|[/usr/sbin/tolvad] [-u] [-f]
tolvad|main.list_size=16|command|[/usr/sbin/tolvad] [-u] [-n] [16]
tolvad|main.script_remove=on|command|[/usr/sbin/tolvad] [-u] [-R]
tolvad|main.udisk=off;main.root=/srv;main.debug=true;main.sync_on_close=enabled;main.list_size=8;main.script_remove=1|command|[/usr/sbin/tolvad] [-r] [/srv] [-d] [-f] [-n] [8] [-R]
tolvad|main.debug=maybe|command|[/usr/sbin/tolvad] [-u]
tolvad|-main.udisk;-main.debug|command|[/usr/sbin/tolvad] [-u]
tolvad|main.enabled=0|-|(no instance)
tolvad|main.enabled=disabled|-|(no instance)
tolvad|-|respawn|
tolvad|-|stdout|[1]
tolvad|-|stderr|[1]
tolvad|main.respawn_retry=3|respawn|[3600] [5] [3]
tolvad|main.respawn_threshold=600;main.respawn_timeout=30;main.respawn_retry=10|respawn|[600] [30] [10]
streamcap|-|command|[/usr/sbin/streamcap] [all] [-E] [h264] [-B] [8000000] [-F] [30] [-N] [60] [-W] [1920] [-H] [1080] [-O] [ippp] [-G] [15] [-P] [/tmp/media/ryx/video] [-e] [aac] [-b] [128000] [-c] [2] [-r] [48000] [-n] [60] [-p] [/tmp/media/ryx/audio]
streamcap|video.enabled=0|command|[/usr/sbin/streamcap] [audio] [-e] [aac] [-b] [128000] [-c] [2] [-r] [48000] [-n] [60] [-p] [/tmp/media/ryx/audio]
streamcap|audio.enabled=0;video.encode=YUYV;video.bitrate=0x10;video.framerate=60;video.filetotal=10;video.width=640;video.height=480;video.gop_type=IIII;video.gop=1;video.timestamp=1;video.path=/tmp/v w|command|[/usr/sbin/streamcap] [video] [-E] [YUYV] [-B] [0x10] [-F] [60] [-N] [10] [-W] [640] [-H] [480] [-O] [IIII] [-G] [1] [-T] [-P] [/tmp/v w]
streamcap|video.enabled=0;audio.encode=g722;audio.bitrate=64000;audio.channel=1;audio.rate=16000;audio.filetotal=0;audio.timestamp=yes;audio.path=-x|command|[/usr/sbin/streamcap] [audio] [-e] [g722] [-b] [64000] [-c] [1] [-r] [16000] [-n] [0] [-t] [-p] [-x]
streamcap|video.enabled=0;-audio.encode;-audio.bitrate;-audio.channel;-audio.rate;-audio.filetotal;-audio.timestamp;-audio.path|command|[/usr/sbin/streamcap] [audio]
streamcap|audio.enabled=0;video.enabled=0|-|(no instance)
streamcap|main.enabled=0|-|(no instance)
streamcap|main.respawn_timeout=60|respawn|[3600] [60] [5]
inputbridge|-|command|[/usr/sbin/inputbridge]
inputbridge|-|respawn|
inputbridge|main.respawn_threshold=100|respawn|[100] [5] [5]
inputbridge|main.enabled=0|-|(no instance)
END

# --- start, stop, reload, triggers, enable -----------------------------
# flow SERVICE EDIT BEFORE AFTER: the life of a service whose default config
# gives the command BEFORE, and the config EDIT the command AFTER.
flow() {
	svc=$1 edit=$2 before=$3 after=$4
	start=$(sed -n 's/^START=//p' "$root/etc/init.d/$svc")
	stop=$(sed -n 's/^STOP=//p' "$root/etc/init.d/$svc")

	script "$svc" enable
	clean "$svc enable"
	same "$svc enable: commands" "ln [-s] [../init.d/$svc] [/etc/rc.d/S$start$svc]
ln [-s] [../init.d/$svc] [/etc/rc.d/K$stop$svc]" "$(taken record)"
	script "$svc" enabled
	same "$svc enabled after enable" 0 "$status"

	script "$svc" start
	clean "$svc start"
	same "$svc start: commands" "uci [-S] [-n] [export] [$svc]
ubus [call] [service] [set]" "$(taken record)"
	same "$svc start: procd" "start $svc.instance1 $before" "$(taken var/run/procd/log)"
	same "$svc start: trigger" "trigger config.change $svc -> /etc/init.d/$svc reload" "$(state "$svc" | grep '^trigger')"
	script "$svc" running
	same "$svc running after start" 0 "$status"
	taken record >/dev/null

	script "$svc" start
	clean "$svc start again"
	same "$svc start again: procd leaves it running" "" "$(taken var/run/procd/log)"

	configure "$svc" "$edit"
	reload_config "${svc}x"
	clean "$svc reload_config of another package"
	same "$svc: another package's change leaves it alone" "" "$(taken var/run/procd/log)"
	taken record >/dev/null
	reload_config "$svc"
	clean "$svc reload_config"
	same "$svc reload_config: commands" "ubus [call] [service] [event] [{\"type\":\"config.change\",\"data\":{\"package\":\"$svc\"}}]
uci [-S] [-n] [export] [$svc]
ubus [call] [service] [set]" "$(taken record)"
	same "$svc reload_config: procd restarts it with the new config" "trigger $svc: /etc/init.d/$svc reload
SIGTERM $svc.instance1
start $svc.instance1 $after" "$(taken var/run/procd/log)"

	configure "$svc" main.enabled=0
	reload_config "$svc"
	clean "$svc reload_config, disabled"
	same "$svc disabled: procd stops it" "trigger $svc: /etc/init.d/$svc reload
SIGTERM $svc.instance1" "$(taken var/run/procd/log)"
	script "$svc" running
	same "$svc running when disabled" 1 "$status"

	configure "$svc" main.enabled=1
	taken record >/dev/null
	script "$svc" reload
	clean "$svc reload"
	same "$svc reload: commands" "uci [-S] [-n] [export] [$svc]
ubus [call] [service] [set]" "$(taken record)"
	same "$svc reload: procd starts it" "start $svc.instance1 $after" "$(taken var/run/procd/log)"

	script "$svc" stop
	clean "$svc stop"
	same "$svc stop: commands" "ubus [call] [service] [delete]" "$(taken record)"
	same "$svc stop: procd ends the instance" "SIGTERM $svc.instance1" "$(taken var/run/procd/log)"
	script "$svc" running
	same "$svc running after stop" 1 "$status"
	taken record >/dev/null

	script "$svc" disable
	clean "$svc disable"
	same "$svc disable: commands" "rm [-f] [/etc/rc.d/K$stop$svc]
rm [-f] [/etc/rc.d/S$start$svc]" "$(taken record)"
	script "$svc" enabled
	same "$svc enabled after disable" 1 "$status"
}

video="[-E] [h264] [-B] [8000000] [-F] [30] [-N] [60] [-W] [1920] [-H] [1080] [-O] [ippp] [-G] [15] [-P] [/tmp/media/ryx/video]"
audio="[-e] [aac] [-b] [128000] [-c] [2] [-r] [48000] [-n] [60]"
# flows [SCRIPT_DIR]: the flow of each service, each in a fresh root.
flows() {
	newroot "$@"
	flows_before=$failures
	flow tolvad main.list_size=32 "[/usr/sbin/tolvad] [-u]" "[/usr/sbin/tolvad] [-u] [-n] [32]"
	[ -z "$quiet" ] || [ "$failures" -eq "$flows_before" ] || return 0
	newroot "$@"
	flow streamcap audio.path=/data/a "[/usr/sbin/streamcap] [all] $video $audio [-p] [/tmp/media/ryx/audio]" \
		"[/usr/sbin/streamcap] [all] $video $audio [-p] [/data/a]"
	[ -z "$quiet" ] || [ "$failures" -eq "$flows_before" ] || return 0
	newroot "$@"
	flow inputbridge main.respawn_retry=2 "[/usr/sbin/inputbridge]" "[/usr/sbin/inputbridge]"
}
flows

# --- the flow checks catch broken scripts -------------------------------
# name | sed script applied to every init script. Each breakage must fail
# the flow of at least one service.
while IFS='|' read -r name breakage; do
	case $name in "" | "#"*) continue ;; esac
	case $name in
	*"by its path")
		if [ -z "$strace" ]; then
			echo "skipped: the flow checks catch $name (needs strace)"
			continue
		fi
		;;
	esac
	mkdir -p "$work/broken"
	for s in tolvad streamcap inputbridge; do
		sed "$breakage" "$pkg/files/$s.init" >"$work/broken/$s.init"
	done
	failed_before=$failures
	quiet=1
	flows "$work/broken"
	quiet=
	if [ "$failures" -gt "$failed_before" ]; then
		failures=$failed_before
		echo "ok: the flow checks catch $name"
	else
		fail "the flow checks miss $name"
	fi
done <<'END'
a trigger on another package|s/procd_add_reload_trigger \(.*\)/procd_add_reload_trigger \1x/
no trigger|s/procd_add_reload_trigger .*/:/
a reload_service that does nothing|/^reload_service()/,/^}/s/^\tstart$/\t:/
a reload_service that stops only|/^reload_service()/,/^}/s/^\tstart$/\tstop/
an unrecorded command|s/^\tprocd_open_instance$/\ttouch \/tmp\/started; procd_open_instance/
a command run by its path|s/^\tprocd_open_instance$/\t\/bin\/true; procd_open_instance/
an enabled option that is not read|s/^\t\[ "\$enabled" = 1 \] || return 0$/\t:/
END

# --- the removable disk's hotplug script ----------------------------------
# name | the event | tolvad's key file before | after | what procd does
usr1=$("$bb" ash -c 'kill -l USR1')
usb=/devices/platform/ehci/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block
while IFS='|' read -r name event before after procd; do
	case $name in "" | "#"*) continue ;; esac
	newroot
	script tolvad start
	taken var/run/procd/log >/dev/null
	taken record >/dev/null
	case $before in
	"(a link)") ln -s "$work" "$root/tmp/udisk" ;;
	"(none)") ;;
	*) mkdir "$root/tmp/udisk" && printf '%s\n' "$before" >"$root/tmp/udisk/disk" ;;
	esac
	# hotplug-call sources each script in a subshell of its own.
	# shellcheck disable=SC2086
	run TOLVAD_UDISK_DIR="$root/tmp/udisk" $event "$bb" ash -c '. "$1"' hotplug-call "$root/etc/hotplug.d/block/60-tolvad-udisk"
	clean "hotplug: $name"
	got="(none)"
	[ ! -f "$root/tmp/udisk/disk" ] || got=$(cat "$root/tmp/udisk/disk")
	[ "$before" != "(a link)" ] || got="(a link)"
	same "hotplug: $name: key file" "$after" "$got"
	same "hotplug: $name: procd" "$procd" "$(taken var/run/procd/log)"
	[ "$before" != "(a link)" ] || same "hotplug: $name: log" "tolvad-udisk: $root/tmp/udisk is not root's own folder: sda not announced" "$(cat "$root/var/log/messages")"
done <<END
a USB disk comes|ACTION=add DEVTYPE=disk DEVNAME=sda DEVPATH=$usb/sda|(none)|disk=/dev/sda|signal tolvad.instance1 $usr1
it goes|ACTION=remove DEVTYPE=disk DEVNAME=sda DEVPATH=$usb/sda|disk=/dev/sda|(none)|signal tolvad.instance1 $usr1
a second disk comes|ACTION=add DEVTYPE=disk DEVNAME=sdb DEVPATH=$usb/sdb|disk=/dev/sda|disk=/dev/sda|
a second disk goes|ACTION=remove DEVTYPE=disk DEVNAME=sdb DEVPATH=$usb/sdb|disk=/dev/sda|disk=/dev/sda|
a partition comes|ACTION=add DEVTYPE=partition DEVNAME=sda1 DEVPATH=$usb/sda/sda1|(none)|(none)|
a disk that is not on USB comes|ACTION=add DEVTYPE=disk DEVNAME=sda DEVPATH=/devices/platform/ahci/ata1/host0/block/sda|(none)|(none)|
a USB disk comes where a link is /tmp/udisk|ACTION=add DEVTYPE=disk DEVNAME=sda DEVPATH=$usb/sda|(a link)|(a link)|
END
[ ! -e "$work/disk" ] || fail "hotplug: the key file was written through a link"

if [ "$failures" -eq 0 ]; then
	echo "init scripts: all checks passed ($roots system trees)"
else
	echo "init scripts: $failures checks failed"
	exit 1
fi
