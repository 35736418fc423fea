#!/bin/sh
# A short tour of the system: brenlod runs as root against the installation
# folder that `make stage` lays out under build/, and harbix sends it the
# main commands one by one. The daemon is stopped at the end.
#
# Run through `make demo`, which installs what is missing, builds and stages
# first. Needs root (re-runs itself with sudo otherwise).
set -eu
cd "$(dirname "$0")/.."
TOP=$(pwd)
CONTENTS="$TOP/build/stage/Contents/"

if [ ! -x "${CONTENTS}MacOS/brenlod" ] || [ ! -x "${CONTENTS}MacOS/harbix" ]; then
  echo "demo: no staged installation at $CONTENTS; run 'make demo' (or 'make stage' first)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: brenlod runs as root; asking sudo"
  exec sudo sh "$0" "$@"
fi

export KVX_INSTALL_DIR="$CONTENTS"
SOCKET="${CONTENTS}Resources/brenlod.socket"
DAEMON_OUT="$TOP/build/demo-brenlod.out"

# Programs this build does not make yet get stand-ins, so that the daemon's
# actor file can be used as shipped: a HIP daemon that only waits, and an
# application that ends at once.
for prog in kvx-hipd KorvaneNetworksHIP; do
  if [ ! -e "${CONTENTS}MacOS/$prog" ]; then
    case $prog in
      kvx-hipd) body='while :; do sleep 1; done' ;;
      *) body='exit 0' ;;
    esac
    printf '#!/bin/sh\n# demo stand-in\n%s\n' "$body" > "${CONTENTS}MacOS/$prog"
    chmod 0755 "${CONTENTS}MacOS/$prog"
    echo "demo: $prog is not built here; using a stand-in"
  fi
done

# The tour makes its own profile: start from an empty profile store.
rm -rf "${CONTENTS}Profiles/.current" "${CONTENTS}Profiles/"profile-*

# Nothing starts on its own: the tour starts and stops the HIP daemon itself.
cat > "${CONTENTS}Resources/brenlod.conf" <<'EOF'
# Written by the demo.
hipd.autostart=false
hipd.keepalive=true
agent.autostart=false
EOF
chmod 0644 "${CONTENTS}Resources/brenlod.conf"

"${CONTENTS}MacOS/brenlod" >"$DAEMON_OUT" 2>&1 &
DAEMON=$!
stop_daemon() {
  if [ -n "${DAEMON:-}" ] && kill -0 "$DAEMON" 2>/dev/null; then
    kill -TERM "$DAEMON"
    status=0
    wait "$DAEMON" || status=$?
    echo "brenlod stopped (exit status $status)"
  fi
  DAEMON=
}
trap stop_daemon EXIT
trap 'stop_daemon; exit 130' INT TERM

tries=0
until "${CONTENTS}MacOS/harbix" usage >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -ge 100 ] || ! kill -0 "$DAEMON" 2>/dev/null; then
    echo "demo: brenlod did not come up; its output:" >&2
    cat "$DAEMON_OUT" >&2
    exit 1
  fi
  sleep 0.1
done

# Shows a command line, words with blanks or braces in single quotes.
show() {
  line='$ harbix'
  for word in "$@"; do
    case $word in
      *[[:space:]{}\"]*) line="$line '$word'" ;;
      *) line="$line $word" ;;
    esac
  done
  printf '\n%s\n' "$line"
}

step() {
  show "$@"
  status=0
  "${CONTENTS}MacOS/harbix" "$@" || status=$?
  printf '(exit status %s)\n' "$status"
}

echo "brenlod is running (pid $DAEMON) with KVX_INSTALL_DIR=$CONTENTS"
step usage
step help
step help service
step list versions
step service status
step profile create demo orvex=orvex.example.com:8096 activate
step list profiles
step profile details demo
step service start
# kvx-hipd publishes its state about once a second: give it a moment.
tries=0
until "${CONTENTS}MacOS/harbix" service status 2>/dev/null | grep -q '^running: true'; do
  tries=$((tries + 1))
  [ $tries -ge 50 ] && break
  sleep 0.1
done
step service status --verbose
# The profile's HIP log, and kvx-hipd's own log sources through the daemon.
step list log demo max_lines=5
step log levels --hipd
step log read --ctld max_lines=3 log_level=notice
step service status output=json
# A second profile: listed, shown and made active (kvx-hipd restarts for it);
# the running profile cannot be deleted.
step profile create office orvex=orvex.example.com:9443 --quiet
step list profiles --verbose
step profile details office
step profile activate office
step profile delete office
step profile activate demo
step list profiles
step settings read --all
step support logwrite "hello from the demo"
step no such command
step json '{"command_args": ["usage"]}'
if command -v setpriv >/dev/null 2>&1; then
  show service stop
  printf '  (as the user nobody)\n'
  status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups "${CONTENTS}MacOS/harbix" service stop || status=$?
  printf '(exit status %s)\n' "$status"
fi
step service stop
step service status
step profile delete demo
step list profiles

printf '\nThe daemon log (%sLogs/):\n' "$CONTENTS"
grep -h "log text from external source" "${CONTENTS}"Logs/brenlod-*.log 2>/dev/null | tail -n 1 || true

echo
stop_daemon
show service status
printf '  (no daemon now)\n'
status=0
"${CONTENTS}MacOS/harbix" service status || status=$?
printf '(exit status %s)\n' "$status"
