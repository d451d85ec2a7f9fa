# Host stand-in for the UCI half of OpenWrt's /lib/functions.sh: config_load
# runs "uci export" (lib/standin/uci.sh behind the recorded uci) and reads
# its output back through the package/config/option/list calls it consists
# of. A section's values land in CONFIG_<section>_<option>; a list in
# CONFIG_<section>_<option>_ITEM<n> with CONFIG_<section>_<option>_LENGTH.
# Shell builtins only.

# append VARIABLE VALUE [SEPARATOR]: VALUE added to the variable's words.
append() {
	local _var=$1 _value=$2 _sep=${3:- }
	eval "$_var=\${$_var:+\${$_var}\${_sep}}\$_value"
}

# Section, option and variable names become parts of variable names.
_config_names_ok() {
	local _n
	for _n in "$@"; do
		case $_n in
		"" | *[!A-Za-z0-9_]*) return 1 ;;
		esac
	done
}

config_cb() { return 0; }
option_cb() { return 0; }
list_cb() { return 0; }

package() { return 0; }
config() {
	CONFIG_NUM_SECTIONS=$((CONFIG_NUM_SECTIONS + 1))
	CONFIG_SECTION=${2:-cfg$CONFIG_NUM_SECTIONS}
	append CONFIG_SECTIONS "$CONFIG_SECTION"
	config_set "$CONFIG_SECTION" TYPE "$1"
	config_cb "$1" "$CONFIG_SECTION"
}
option() {
	config_set "$CONFIG_SECTION" "$1" "$2"
	option_cb "$1" "$2"
}
list() {
	local _len _all
	config_get _len "$CONFIG_SECTION" "$1_LENGTH" 0
	_len=$((_len + 1))
	config_set "$CONFIG_SECTION" "$1_ITEM$_len" "$2"
	config_set "$CONFIG_SECTION" "$1_LENGTH" "$_len"
	config_get _all "$CONFIG_SECTION" "$1"
	config_set "$CONFIG_SECTION" "$1" "${_all:+$_all }$2"
	list_cb "$1" "$2"
}

# config_load PACKAGE: forgets what an earlier load read, then reads
# /etc/config/PACKAGE. Fails (and reads nothing) when uci can't export it.
config_load() {
	local _data _var
	for _var in $_CONFIG_VARS; do
		unset "$_var"
	done
	_CONFIG_VARS=
	CONFIG_SECTIONS=
	CONFIG_NUM_SECTIONS=0
	CONFIG_SECTION=
	_data=$(uci ${UCI_CONFIG_DIR:+-c "$UCI_CONFIG_DIR"} -S -n export "$1" 2>/dev/null) || return 1
	eval "$_data"
}

config_set() {
	_config_names_ok "$1" "$2" || return 1
	case " $_CONFIG_VARS " in
	*" CONFIG_$1_$2 "*) ;;
	*) append _CONFIG_VARS "CONFIG_$1_$2" ;;
	esac
	eval "CONFIG_$1_$2=\$3"
}

# config_get VARIABLE SECTION OPTION [DEFAULT]: the value, or DEFAULT when it
# is unset or empty, into VARIABLE; config_get SECTION OPTION prints it.
config_get() {
	if [ $# -lt 3 ]; then
		_config_names_ok "$1" "$2" || return 1
		eval "printf '%s' \"\$CONFIG_$1_$2\""
		return 0
	fi
	_config_names_ok "$1" "$2" "$3" || return 1
	eval "$1=\${CONFIG_$2_$3:-\$4}"
}

# config_get_bool VARIABLE SECTION OPTION [DEFAULT]: 1 or 0 for the words
# UCI takes as booleans, DEFAULT for anything else.
config_get_bool() {
	local _value
	config_get _value "$2" "$3" || return 1
	case $_value in
	1 | on | true | yes | enabled) _value=1 ;;
	0 | off | false | no | disabled) _value=0 ;;
	*) _value=$4 ;;
	esac
	eval "$1=\$_value"
}

# config_foreach FUNCTION [TYPE [ARG...]]: FUNCTION SECTION ARG... for each
# section, or each of TYPE.
config_foreach() {
	local _function=$1 _type=$2 _section _t
	shift 2 2>/dev/null || shift $#
	for _section in $CONFIG_SECTIONS; do
		config_get _t "$_section" TYPE
		[ -z "$_type" ] || [ "$_t" = "$_type" ] || continue
		"$_function" "$_section" "$@"
	done
}
