# logger [-t TAG] [-p PRIORITY] MESSAGE...: the line goes to ROOT/var/log/messages,
# which stands for logread's ring.
_tag=
while [ $# -gt 0 ]; do
	case $1 in
	-t) _tag=$2; shift 2 ;;
	-p) shift 2 ;;
	--) shift; break ;;
	-*) printf 'logger: option %s not played here\n' "$1" >&2; exit 1 ;;
	*) break ;;
	esac
done
printf '%s%s\n' "${_tag:+$_tag: }" "$*" >>"$OPENWRT_ROOT/var/log/messages"
