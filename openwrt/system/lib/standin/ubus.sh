# ubus call service METHOD MESSAGE: procd's "service" object, which keeps the
# services that init scripts describe (lib/functions/procd.sh) in
# ROOT/var/run/procd/NAME.service and notes what procd does to their
# instances in ROOT/var/run/procd/log, one line each:
#   start SERVICE.INSTANCE [WORD]...   the instance's program started
#   SIGTERM SERVICE.INSTANCE           procd's own stop of it
#   signal SERVICE.INSTANCE NUMBER     a signal sent to it
#   trigger SERVICE: SCRIPT ACTION     a trigger ran (and then SCRIPT did)
# Programs are not run: an instance that procd keeps counts as running.
# set, delete and list take the lines of procd.sh; signal and event the JSON
# the system's callers send. Parameter expansion only, no subshells: this
# runs for every call a script makes.

_dir=$OPENWRT_ROOT/var/run/procd
_tab='	'
_nl='
'

_ubus_fail() {
	printf 'ubus: %s\n' "$*" >&2
	exit 1
}
_ubus_log() {
	printf '%s\n' "$*" >>"$_dir/log"
}
_ubus_name_ok() {
	case $1 in
	"" | *[!A-Za-z0-9_.-]*) return 1 ;;
	esac
}

[ "$1 $2" = "call service" ] || _ubus_fail "only \"call service METHOD\" is played here"
_method=$3
_msg=${4-}

# _ubus_load NAME: the lines procd keeps of the service into _have (empty
# when it keeps none). The file is shell: _have='LINES'.
_ubus_load() {
	_have=
	[ ! -f "$_dir/$1.service" ] || . "$_dir/$1.service"
}
_ubus_store() {
	printf "_have='%s'\n" "${2//"'"/"'\\''"}" >"$_dir/$1.service"
}

# _ubus_scan LINES: _ubus_line FIELD1 REST for each line of LINES.
_ubus_scan() {
	local _rest=$1 _l
	while [ -n "$_rest" ]; do
		_l=${_rest%%"$_nl"*}
		case $_rest in
		*"$_nl"*) _rest=${_rest#*"$_nl"} ;;
		*) _rest= ;;
		esac
		[ -z "$_l" ] || _ubus_line "${_l%%"$_tab"*}" "${_l#*"$_tab"}" "$_l"
	done
}

# _ubus_instances LINES: the instance names in LINES into _found.
_ubus_instances() {
	_found=
	_ubus_line() { [ "$1" != instance ] || _found="$_found $2"; }
	_ubus_scan "$1"
}

# _ubus_params LINES INSTANCE: the instance's param lines into _found.
_ubus_params() {
	_found=
	_want=$2
	_ubus_line() {
		case $2 in
		"$_want$_tab"*) _found=$_found$3$_nl ;;
		esac
	}
	_ubus_scan "$1"
}

# _ubus_started SERVICE INSTANCE PARAMS: notes the start with the command.
_ubus_started() {
	local _words= _shown= _w
	_ubus_line() {
		case $2 in
		"$_want${_tab}command$_tab"*) _words=${2#"$_want${_tab}command$_tab"} ;;
		esac
	}
	_want=$2
	_ubus_scan "$3"
	while [ -n "$_words" ]; do
		_w=${_words%%"$_tab"*}
		_shown="$_shown [$_w]"
		case $_words in
		*"$_tab"*) _words=${_words#*"$_tab"} ;;
		*) _words= ;;
		esac
	done
	_ubus_log "start $1.$2$_shown"
}

# _ubus_request: the service (and instance) the message names.
_ubus_request() {
	_svc= _inst=
	_ubus_line() {
		case $1 in
		service) _svc=$2 ;;
		instance) _inst=$2 ;;
		esac
	}
	_ubus_scan "$_msg"
	_ubus_name_ok "$_svc" || _ubus_fail "$_method: no service named"
}

case $_method in
set)
	_svc=${_msg%%"$_nl"*}
	case $_svc in
	"service$_tab"*) _svc=${_svc#"service$_tab"} _svc=${_svc%%"$_tab"*} ;;
	*) _svc= ;;
	esac
	_ubus_name_ok "$_svc" || _ubus_fail "set: the description names no service"
	_ubus_load "$_svc"
	_ubus_instances "$_have"
	_old=$_found
	_ubus_instances "$_msg"
	_now=$_found
	for _i in $_old; do
		case "$_now " in
		*" $_i "*) ;;
		*) _ubus_log "SIGTERM $_svc.$_i" ;;
		esac
	done
	# An instance whose description changed is restarted; an unchanged
	# one is left running.
	for _i in $_now; do
		_ubus_params "$_msg" "$_i"
		_p_new=$_found
		case "$_old " in
		*" $_i "*)
			_ubus_params "$_have" "$_i"
			[ "$_p_new" != "$_found" ] || continue
			_ubus_log "SIGTERM $_svc.$_i"
			;;
		esac
		_ubus_started "$_svc" "$_i" "$_p_new"
	done
	_ubus_store "$_svc" "$_msg"
	;;
delete)
	_ubus_request
	_ubus_load "$_svc"
	[ -n "$_have" ] || exit 0
	_kept=
	_ubus_line() {
		local _i=${2%%"$_tab"*}
		case $1 in
		instance | param)
			if [ -z "$_inst" ] || [ "$_i" = "$_inst" ]; then
				[ "$1" != instance ] || _ubus_log "SIGTERM $_svc.$_i"
				return
			fi
			;;
		esac
		_kept=$_kept$3$_nl
	}
	_ubus_scan "$_have"
	# Without an instance the whole service goes, its triggers too.
	[ -n "$_inst" ] || _kept=
	_ubus_store "$_svc" "$_kept"
	;;
list)
	_ubus_request
	_ubus_load "$_svc"
	_ubus_instances "$_have"
	for _i in $_found; do
		[ -n "$_inst" ] && [ "$_i" != "$_inst" ] || printf '%s\n' "$_i"
	done
	;;
signal)
	# {"name":"SERVICE"[,"instance":"INSTANCE"],"signal":NUMBER}
	case $_msg in
	'{"name":"'*) _m=${_msg#'{"name":"'} ;;
	*) _ubus_fail "signal: unreadable message: $_msg" ;;
	esac
	_svc=${_m%%'"'*}
	_m=${_m#*'"'}
	_inst=
	case $_m in
	',"instance":"'*)
		_m=${_m#',"instance":"'}
		_inst=${_m%%'"'*}
		_m=${_m#*'"'}
		;;
	esac
	case $_m in
	',"signal":'*'}') _sig=${_m#',"signal":'} _sig=${_sig%'}'} ;;
	*) _ubus_fail "signal: unreadable message: $_msg" ;;
	esac
	case $_sig in "" | *[!0-9]*) _ubus_fail "signal: not a signal number: $_sig" ;; esac
	_ubus_name_ok "$_svc" || _ubus_fail "signal: no service named"
	_ubus_load "$_svc"
	_ubus_instances "$_have"
	for _i in $_found; do
		[ -n "$_inst" ] && [ "$_i" != "$_inst" ] || _ubus_log "signal $_svc.$_i $_sig"
	done
	;;
event)
	# {"type":"config.change","data":{"package":"PACKAGE"}}, what
	# reload_config sends for each changed /etc/config file.
	case $_msg in
	'{"type":"config.change","data":{"package":"'*'"}}')
		_pkg=${_msg#'{"type":"config.change","data":{"package":"'}
		_pkg=${_pkg%'"}}'}
		;;
	*) _ubus_fail "event: unreadable message: $_msg" ;;
	esac
	_runs=
	_ubus_line() {
		case $3 in
		"trigger${_tab}config.change$_tab$_pkg$_tab"*)
			_runs="$_runs$_s$_tab${3#"trigger${_tab}config.change$_tab$_pkg$_tab"}$_nl"
			;;
		esac
	}
	for _f in "$_dir"/*.service; do
		[ -f "$_f" ] || continue
		_s=${_f##*/}
		_s=${_s%.service}
		_ubus_load "$_s"
		_ubus_scan "$_have"
	done
	# After the scan: a trigger's script rewrites the service files.
	_ubus_line() {
		local _script=${2%%"$_tab"*}
		_ubus_log "trigger $1: $_script ${2#*"$_tab"}"
		"$OPENWRT_BUSYBOX" ash "$OPENWRT_ROOT/etc/rc.common" "$OPENWRT_ROOT$_script" "${2#*"$_tab"}"
	}
	_ubus_scan "$_runs"
	;;
*)
	_ubus_fail "service method $_method not played here"
	;;
esac
