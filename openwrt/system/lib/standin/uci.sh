# uci [-c CONFDIR] [-P DIR] [-q] [-S] [-n] export PACKAGE: the package's file
# (CONFDIR, by default ROOT/etc/config) as uci prints it, each value quoted
# so that the shell reads it back as one word and runs none of it. Only
# export is played: it is all that config_load asks for. The file's syntax
# is uci's: "config TYPE [NAME]", "option NAME VALUE", "list NAME VALUE",
# words bare or in single or double quotes, "#" comments.

_confdir=$OPENWRT_ROOT/etc/config
while [ $# -gt 0 ]; do
	case $1 in
	-c) _confdir=$2; shift 2 ;;
	-P) shift 2 ;;
	-q | -S | -n | -N) shift ;;
	-*) printf 'uci: option %s not played here\n' "$1" >&2; exit 1 ;;
	*) break ;;
	esac
done
if [ "$1" != export ] || [ $# -ne 2 ]; then
	printf 'uci: only "export PACKAGE" is played here\n' >&2
	exit 1
fi
_file=$_confdir/$2
if [ ! -f "$_file" ]; then
	printf 'uci: Entry not found\n' >&2
	exit 1
fi

# _uci_words LINE: the line's words into _w1 _w2 _w3 and their count into
# _wc; fails on an open quote or a fourth word.
_uci_words() {
	local _rest=$1 _word _c
	_wc=0
	_w1= _w2= _w3=
	while :; do
		while :; do
			case $_rest in
			[" 	"]*) _rest=${_rest#?} ;;
			*) break ;;
			esac
		done
		case $_rest in
		"" | "#"*) return 0 ;;
		esac
		_word=
		while [ -n "$_rest" ]; do
			_c=${_rest%"${_rest#?}"}
			_rest=${_rest#?}
			case $_c in
			"'")
				case $_rest in *"'"*) ;; *) return 1 ;; esac
				_word=$_word${_rest%%"'"*}
				_rest=${_rest#*"'"}
				;;
			'"')
				while :; do
					[ -n "$_rest" ] || return 1
					_c=${_rest%"${_rest#?}"}
					_rest=${_rest#?}
					case $_c in
					'"') break ;;
					'\') _word=$_word${_rest%"${_rest#?}"}; _rest=${_rest#?} ;;
					*) _word=$_word$_c ;;
					esac
				done
				;;
			'\') _word=$_word${_rest%"${_rest#?}"}; _rest=${_rest#?} ;;
			" " | "	") break ;;
			*) _word=$_word$_c ;;
			esac
		done
		_wc=$((_wc + 1))
		[ "$_wc" -le 3 ] || return 1
		eval "_w$_wc=\$_word"
	done
}

_uci_name_ok() {
	case $1 in
	"" | *[!A-Za-z0-9_]*) return 1 ;;
	esac
}

_uci_fail() {
	printf 'uci: Parse error (%s) at line %d\n' "$1" "$_n" >&2
	exit 1
}

_n=0
_section=
_out="package '$2'"
while IFS= read -r _l || [ -n "$_l" ]; do
	_n=$((_n + 1))
	_uci_words "$_l" || _uci_fail "invalid syntax"
	[ "$_wc" -gt 0 ] || continue
	case "$_w1:$_wc" in
	package:2) ;;
	config:2 | config:3)
		_uci_name_ok "$_w2" || _uci_fail "invalid section type"
		[ "$_wc" = 2 ] || _uci_name_ok "$_w3" || _uci_fail "invalid section name"
		_section=1
		_out="$_out

config $_w2${_w3:+ '$_w3'}"
		;;
	option:3 | list:3)
		[ -n "$_section" ] || _uci_fail "option outside a section"
		_uci_name_ok "$_w2" || _uci_fail "invalid option name"
		_out="$_out
	$_w1 $_w2 '${_w3//"'"/"'\\''"}'"
		;;
	*) _uci_fail "invalid command" ;;
	esac
done <"$_file"
printf '%s\n\n' "$_out"
