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
  _pids=""
  for _exe in /proc/[0-9]*/exe; do
    _target=$(readlink "$_exe" 2>/dev/null) || continue
    _target=${_target% (deleted)}
    _pid=${_exe#/proc/}
    _pid=${_pid%/exe}
    case "$_spare" in *" $_pid "*) continue ;; esac
    for _prog in "$@"; do
      if [ "$_target" = "${_contents}MacOS/$_prog" ]; then
        _pids="$_pids $_pid"
      fi
    done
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
