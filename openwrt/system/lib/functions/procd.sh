# Host stand-in for OpenWrt's /lib/functions/procd.sh: the helpers an init
# script calls to describe its service to procd, with the checks procd makes.
# The description travels to procd as the system's does, through
# "ubus call service ..." (lib/standin/ubus.sh plays procd's side), but as
# lines of our own in the message argument instead of JSON:
#   service NAME SCRIPT | instance NAME | param INSTANCE TYPE WORD... |
#   trigger config.change PACKAGE SCRIPT ACTION
# fields separated by tabs. Shell builtins only.

_procd_tab='	'
_procd_nl='
'
_procd_service=
_procd_instance=

_procd_fail() {
	printf 'procd: %s\n' "$*" >&2
	return 1
}

# _procd_words VARIABLE WORD...: the words joined by tabs into VARIABLE.
_procd_words() {
	local _var=$1 _w _joined=
	shift
	for _w in "$@"; do
		case $_w in
		*"$_procd_tab"* | *"$_procd_nl"*)
			_procd_fail "a word holds a tab or a line break: $_w"
			return 1
			;;
		esac
		_joined=$_joined$_procd_tab$_w
	done
	eval "$_var=\$_joined"
}

procd_open_service() {
	[ -z "$_procd_service" ] || _procd_fail "procd_open_service $1: $_procd_service is still open" || return
	_procd_service=$1
	_procd_msg="service$_procd_tab$1$_procd_tab${2#"$OPENWRT_ROOT"}"
	_procd_triggers=
	_procd_count=0
}

# The types procd knows for an instance; any other is a mistake.
_procd_types=" command env data limits file netdev watch respawn stdout stderr user group pidfile term_timeout nice "

procd_open_instance() {
	[ -n "$_procd_service" ] || _procd_fail "procd_open_instance outside a service" || return
	[ -z "$_procd_instance" ] || _procd_fail "procd_open_instance: $_procd_instance is still open" || return
	_procd_count=$((_procd_count + 1))
	_procd_instance=${1:-instance$_procd_count}
	_procd_set=
	local _t
	for _t in $_procd_types; do
		unset "_procd_p_$_t"
	done
}

_procd_param() {
	local _mode=$1 _type=$2 _words _old _w
	shift 2
	[ -n "$_procd_instance" ] || _procd_fail "procd_${_mode}_param $_type outside an instance" || return
	case $_procd_types in
	*" $_type "*) ;;
	*) _procd_fail "procd_${_mode}_param: no parameter $_type" || return ;;
	esac
	case $_type in
	respawn)
		[ $# -le 3 ] || _procd_fail "respawn takes THRESHOLD TIMEOUT RETRY, not: $*" || return
		for _w in "$@"; do
			case $_w in "" | *[!0-9]*) _procd_fail "respawn: not a number: $_w" || return ;; esac
		done
		;;
	stdout | stderr)
		case "$#:$1" in 1:0 | 1:1) ;; *) _procd_fail "$_type takes 0 or 1, not: $*" || return ;; esac
		;;
	esac
	_procd_words _words "$@" || return
	if [ "$_mode" = append ]; then
		eval "_old=\${_procd_p_$_type-}"
		_words=$_old$_words
	fi
	case " $_procd_set " in
	*" $_type "*) ;;
	*) _procd_set="$_procd_set $_type" ;;
	esac
	eval "_procd_p_$_type=\$_words"
}
procd_set_param() { _procd_param set "$@"; }
procd_append_param() { _procd_param append "$@"; }

procd_close_instance() {
	[ -n "$_procd_instance" ] || _procd_fail "procd_close_instance without an open instance" || return
	[ -n "${_procd_p_command-}" ] || _procd_fail "instance $_procd_instance has no command" || return
	local _t _words
	_procd_msg="$_procd_msg${_procd_nl}instance$_procd_tab$_procd_instance"
	for _t in $_procd_set; do
		eval "_words=\$_procd_p_$_t"
		_procd_msg="$_procd_msg${_procd_nl}param$_procd_tab$_procd_instance$_procd_tab$_t$_words"
	done
	_procd_instance=
}

# procd_add_reload_trigger PACKAGE...: a change of /etc/config/PACKAGE
# (reload_config) runs "/etc/init.d/SERVICE reload".
procd_add_reload_trigger() {
	[ -n "$_procd_service" ] || _procd_fail "procd_add_reload_trigger outside a service" || return
	local _p
	for _p in "$@"; do
		_procd_triggers="$_procd_triggers${_procd_nl}trigger${_procd_tab}config.change$_procd_tab$_p$_procd_tab/etc/init.d/$_procd_service${_procd_tab}reload"
	done
}

# procd_close_service [set|add]: the script's triggers, then the whole
# description to procd.
procd_close_service() {
	[ -n "$_procd_service" ] || _procd_fail "procd_close_service without an open service" || return
	[ -z "$_procd_instance" ] || _procd_fail "procd_close_service: instance $_procd_instance is still open" || return
	service_triggers
	ubus call service "${1:-set}" "$_procd_msg$_procd_triggers"
	_procd_service=
}

# procd_kill SERVICE [INSTANCE]: procd ends the instances and forgets them.
procd_kill() {
	ubus call service delete "service$_procd_tab$1${2:+${_procd_nl}instance$_procd_tab$2}"
}

# procd_running SERVICE [INSTANCE]: whether procd runs it.
procd_running() {
	local _out
	_out=$(ubus call service list "service$_procd_tab$1${2:+${_procd_nl}instance$_procd_tab$2}")
	[ -n "$_out" ]
}

# procd_send_signal SERVICE [INSTANCE|*] [SIGNAL]: SIGNAL (a name or a
# number, SIGHUP when absent) to the instances.
procd_send_signal() {
	local _signal=${3:-HUP}
	case $_signal in
	*[!0-9]*) _signal=$(kill -l "$_signal") || return 1 ;;
	esac
	case $2 in
	"" | "*") ubus call service signal "{\"name\":\"$1\",\"signal\":$_signal}" ;;
	*) ubus call service signal "{\"name\":\"$1\",\"instance\":\"$2\",\"signal\":$_signal}" ;;
	esac
}
