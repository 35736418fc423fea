# Shell function shared by the uninstall script and the package's removal
# script (sourced, not run): stops the installation's own programs.
#
# kvx_stop_programs CONTENTS SIGNAL SECONDS PROGRAM...
#   Sends SIGNAL to every process whose executable is CONTENTS/MacOS/PROGRAM
#   (matched by path, so a program of the same name elsewhere is never
#   touched; a program replaced or removed since it started counts too) and
#   SIGKILL to those still there after SECONDS. The calling shell and its
#   ancestors are spared (the application waits for the uninstall script).

kvx_stop_programs() {
  _contents=$1
  _signal=$2
  _seconds=$3
  shift 3
  _spare=" "
  _p=$$
  while [ -n "$_p" ] && [ "$_p" -gt 1 ]; do
    _spare="$_spare$_p "
    _p=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$_p/status" 2>/dev/null)
  done
  # One pass of find over the process table: find reads every link itself
  # (a process per entry takes minutes on a busy machine) and prints only
  # the /proc folders of the matches, so no link target (which any user can
  # choose) reaches this shell. Its patterns match the exact path, the
  # pattern characters in it escaped.
  _count=$#
  for _prog in "$@"; do
    _path=$(printf '%s' "${_contents}MacOS/$_prog" | sed 's/[][*?\\]/\\&/g')
    set -- "$@" -o -lname "$_path" -o -lname "$_path (deleted)"
  done
  shift "$_count"
  _pids=""
  for _dir in $(find /proc/[0-9]* -maxdepth 1 -name exe \( -false "$@" \) -printf '%h\n' 2>/dev/null); do
    _pid=${_dir#/proc/}
    case "$_spare" in *" $_pid "*) continue ;; esac
    _pids="$_pids $_pid"
  done
  [ -n "$_pids" ] || return 0
  # shellcheck disable=SC2086
  kill "-$_signal" $_pids 2>/dev/null || true
  _tenths=$((_seconds * 10))
  while [ "$_tenths" -gt 0 ]; do
    _alive=""
    for _pid in $_pids; do
      if [ -e "/proc/$_pid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$_pid/status" 2>/dev/null; then
        _alive="$_alive $_pid"
      fi
    done
    [ -n "$_alive" ] || return 0
    sleep 0.1
    _tenths=$((_tenths - 1))
  done
  # shellcheck disable=SC2086
  kill -KILL $_alive 2>/dev/null || true
  return 0
}
