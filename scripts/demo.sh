#!/bin/sh
# A short tour of the system: brenlod runs as root against the installation
# folder that `make stage` lays out at build/stage/Contents/, supervising the
# stand-in kvx-hipd staged there, and harbix sends it the main commands one
# by one. Then the menu-bar application shows the service in the status area
# (of a virtual X display when DISPLAY is not set), and screenshots of its
# open menu, of its configuration window and of the alert showing a long
# notice that kvx-hipd pushes go to build/demo/screenshots/.
# The tour stops kvx-hipd with "service stop" and then the daemon.
#
# Run through `make demo`, which installs what is missing, builds and stages
# first. Needs root (re-runs itself with sudo otherwise).
#
# The demo touches no process but its own, and no process of the demo is
# touched by anyone else. The daemon finds processes by name: "service stop"
# and a profile switch stop every process named like the supervised program
# ("kvx-hipd" in the shipped actor file), so does start-up with autostart,
# and the login watcher stops every process named like the application
# ("KorvaneNetworksHIP"), of any user. Any other brenlod on the machine (an
# installed one, another staged folder's, another demo's) does the same with
# its own names. So every program of the tour runs from a copy under a name
# unique to the run (a real copy: the name comes from the program file),
# removed when the tour ends: the daemon supervises a copy of the staged
# stand-in, the tour starts a copy of the application itself, and the
# daemon's application control looks for the application under yet another
# name no process bears (so it stops nothing; the application the daemon
# starts when the console changes hands ends at once, as it cannot see the
# tour's console). The console counts as root's until the application is shown,
# nothing starts on its own, and the shipped Resources/ files come back at
# the end.
set -eu
cd "$(dirname "$0")/.."
TOP=$(pwd)
CONTENTS="$TOP/build/stage/Contents/"
MACOS="${CONTENTS}MacOS/"
RESOURCES="${CONTENTS}Resources/"
WORK="$TOP/build/demo/"
# The run's names: "-demo-" and this shell's process ID.
HIPD_NAME="kvx-hipd-demo-$$"
APP_NAME="KorvaneNetworksHIP-demo-$$"
AGENT_NAME="KorvaneNetworksHIP-demo-agent-$$"
APP="${MACOS}$APP_NAME"
SHOTS="${WORK}screenshots/"
# The stand-in's test-control folder: root's own, as the stand-in asks.
CONTROL="${WORK}hipd-control/"

for prog in brenlod harbix kvx-hipd KorvaneNetworksHIP; do
  if [ ! -x "${MACOS}$prog" ]; then
    echo "demo: ${MACOS}$prog is missing; run 'make demo' (or 'make stage' first)" >&2
    exit 1
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: brenlod runs as root; asking sudo"
  exec sudo sh "$0" "$@"
fi

umask 022
export KVX_INSTALL_DIR="$CONTENTS"
# brenlod runs and reads only files that no user but root can change, from
# the installation folder down.
owner=$(stat -c %u "$CONTENTS")
if [ "$owner" -ne 0 ]; then
  echo "demo: $CONTENTS belongs to user $owner, and brenlod trusts only root's files;" >&2
  echo "demo: stage as root, or give the staged folder to root: chown -R root: $TOP/build/stage" >&2
  exit 1
fi
HARBIX="${MACOS}harbix"

if "$HARBIX" usage >/dev/null 2>&1; then
  echo "demo: a brenlod already serves $CONTENTS; stop it first" >&2
  exit 1
fi
if grep -q "kvx-hipd-demo-" "${RESOURCES}brenlod.json"; then
  echo "demo: ${RESOURCES} still holds the files of an interrupted demo; run 'make stage'" >&2
  exit 1
fi

# Copies left by a run that was killed outright (no demo runs here now).
rm -f "${MACOS}"kvx-hipd-demo-* "${MACOS}"KorvaneNetworksHIP-demo-*
rm -rf "$WORK"
mkdir -p "${WORK}shipped"
mkdir -m 0700 "$CONTROL"
cp -p "${RESOURCES}brenlod.json" "${RESOURCES}brenlod.conf" "${WORK}shipped/"
DAEMON=
FAILED=
APP_PID=
XVFB_PID=
TRAYER_PID=

# Puts back what the tour changed in the staged folder.
restore() {
  cp -p "${WORK}shipped/brenlod.json" "${WORK}shipped/brenlod.conf" "$RESOURCES"
  rm -f "${MACOS}$HIPD_NAME" "$APP" "${MACOS}$AGENT_NAME"
}

# Stops the daemon this script started, and before it a kvx-hipd it still
# supervises (the daemon leaves its child running when it ends).
stop_daemon() {
  if [ -n "$DAEMON" ] && kill -0 "$DAEMON" 2>/dev/null; then
    if [ "${1:-}" = cleanup ]; then "$HARBIX" service stop >/dev/null 2>&1 || true; fi
    kill -TERM "$DAEMON"
    status=0
    wait "$DAEMON" || status=$?
    echo "brenlod stopped (exit status $status)"
  fi
  DAEMON=
}
# Ends the application and the virtual display the tour started.
stop_desktop() {
  for pid in $APP_PID $TRAYER_PID $XVFB_PID; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || true
    fi
  done
  APP_PID= TRAYER_PID= XVFB_PID=
}
trap 'stop_desktop; stop_daemon cleanup; restore' EXIT
trap 'exit 130' INT TERM

# ---- The demo's settings -------------------------------------------------

# Inside the installation folder, like every program the daemon runs.
cp "${MACOS}kvx-hipd" "${MACOS}$HIPD_NAME"
cp "${MACOS}KorvaneNetworksHIP" "$APP"
printf '#!/bin/sh\n# demo stand-in: the tour starts the application itself\nexit 0\n' > "${MACOS}$AGENT_NAME"
chmod 0755 "${MACOS}$HIPD_NAME" "$APP" "${MACOS}$AGENT_NAME"
macos_sed=$(printf '%s' "$MACOS" | sed 's/[&|\\]/\\&/g')
sed -e "s|\"process\": \"[^\"]*/MacOS/kvx-hipd\"|\"process\": \"${macos_sed}$HIPD_NAME\"|" \
    -e "s|\"args\": \[\"kvx-hipd\"\]|\"args\": [\"$HIPD_NAME\"]|" \
    -e "s|\"process\": \"[^\"]*/MacOS/KorvaneNetworksHIP\"|\"process\": \"${macos_sed}$AGENT_NAME\"|" \
    -e "s|\"appname\": \"KorvaneNetworksHIP\"|\"appname\": \"$AGENT_NAME\"|" \
    "${WORK}shipped/brenlod.json" > "${WORK}brenlod.json"
if ! grep -qF "\"process\": \"${MACOS}$HIPD_NAME\"" "${WORK}brenlod.json" ||
   ! grep -qF "\"args\": [\"$HIPD_NAME\"]" "${WORK}brenlod.json" ||
   ! grep -qF "\"process\": \"${MACOS}$AGENT_NAME\"" "${WORK}brenlod.json" ||
   ! grep -qF "\"appname\": \"$AGENT_NAME\"" "${WORK}brenlod.json"; then
  echo "demo: the shipped actor file has changed; the tour cannot keep the daemon's sweeps to itself" >&2
  exit 1
fi
cat > "${WORK}brenlod.conf" <<'EOF'
# Written by the demo: the tour starts and stops kvx-hipd itself.
hipd.autostart=false
hipd.keepalive=true
agent.autostart=false
EOF
: > "${WORK}console"
export KVX_CONSOLE_PATH="${WORK}console"
# brenlod hands its environment to kvx-hipd: the stand-in takes the tour's
# commands from this folder.
export KVX_HIPD_CONTROL_DIR="$CONTROL"

# ---- Helpers ---------------------------------------------------------------

# True, after saying so with its exit status and its last lines, when the
# application the tour started has ended.
app_ended() {
  [ -n "$APP_PID" ] && ! kill -0 "$APP_PID" 2>/dev/null || return 1
  app_status=0
  wait "$APP_PID" || app_status=$?
  APP_PID=
  echo "demo: the application has ended (exit status $app_status); the last lines of its output:"
  tail -n 5 "${WORK}app.out"
}

# Hundredths of a second on the monotonic clock.
now_cs() {
  read -r up _ < /proc/uptime
  echo "${up%.*}${up#*.}"
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it
# succeeds or SECONDS have passed.
wait_for() {
  limit=$(($(now_cs) + $1 * 100))
  what=$2
  shift 2
  until "$@"; do
    [ -z "$DAEMON" ] || check_daemon
    if [ "$(now_cs)" -ge "$limit" ]; then
      echo "demo: gave up waiting for $what"
      FAILED=yes
      app_ended || true
      return 0
    fi
    sleep 0.1
  done
}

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

# Ends the tour when the daemon has gone away.
check_daemon() {
  if ! kill -0 "$DAEMON" 2>/dev/null; then
    echo "demo: brenlod has ended; the last lines of its output:" >&2
    tail -n 5 "${WORK}brenlod.out" >&2
    exit 1
  fi
}

step() {
  check_daemon
  show "$@"
  status=0
  "$HARBIX" "$@" || status=$?
  printf '(exit status %s)\n' "$status"
}

note() {
  printf '\n# %s\n' "$*"
}

hipd_running() { "$HARBIX" service status 2>/dev/null | grep -q '^running: true$'; }
hipd_stopped() { "$HARBIX" service status 2>/dev/null | grep -q '^running: false$'; }
# kvx-hipd has written its first lines to the profile's hip.log and holds its
# connection to brenlod (the log lines reach the file from a queue).
hipd_connected() {
  "$HARBIX" list log "$1" 2>/dev/null | grep -q 'established control-client'
}
# This run's part of the daemon's log files (they are kept from run to run):
# what follows the sizes noted before the start.
mkdir -p "${CONTENTS}Logs"
for f in "${CONTENTS}"Logs/brenlod-*.log; do
  if [ -f "$f" ]; then echo "$(wc -c < "$f") ${f##*/}"; fi
done > "${WORK}logsizes"
this_run_log() {
  for f in "${CONTENTS}"Logs/brenlod-*.log; do
    [ -f "$f" ] || continue
    old=$(awk -v n="${f##*/}" '$2 == n { print $1 }' "${WORK}logsizes")
    tail -c +$((${old:-0} + 1)) "$f"
  done
}
# The daemon, too, writes its log file from a queue.
daemon_logged() { this_run_log | grep -qF "$1"; }

# ---- The tour ----------------------------------------------------------------

cp "${WORK}brenlod.json" "${WORK}brenlod.conf" "$RESOURCES"
chmod 0644 "${RESOURCES}brenlod.json" "${RESOURCES}brenlod.conf"
# The tour makes its own profiles: start from an empty profile store.
rm -rf "${CONTENTS}Profiles/.current" "${CONTENTS}Profiles/"profile-*

"${MACOS}brenlod" > "${WORK}brenlod.out" 2>&1 &
DAEMON=$!
up() { kill -0 "$DAEMON" 2>/dev/null && "$HARBIX" usage >/dev/null 2>&1; }
wait_for 10 "brenlod to answer" up
if [ -n "$FAILED" ]; then
  echo "demo: brenlod did not come up; its output:" >&2
  cat "${WORK}brenlod.out" >&2
  exit 1
fi
echo "brenlod is running (pid $DAEMON) with KVX_INSTALL_DIR=$CONTENTS"
echo "It supervises the staged kvx-hipd stand-in as ${MACOS}$HIPD_NAME;"
echo "the output of both goes to ${WORK}brenlod.out."

note "What harbix offers"
step usage
step help
step help service
step list versions
step service status

note "A profile: created, listed, shown, activated (which starts kvx-hipd)"
step profile create demo orvex=orvex.example.com:8096
step list profiles
step profile details demo
step profile activate demo
wait_for 15 "kvx-hipd to publish its state" hipd_running
wait_for 15 "kvx-hipd to log its connection" hipd_connected demo
step service status --verbose
step service status output=json

note "The profile's hip.log, and kvx-hipd's log sources asked through brenlod"
step list log demo max_lines=5
step log levels --hipd names=control,other

note "A second profile; switching restarts kvx-hipd for it"
step profile create office orvex=orvex.example.com:9443 --quiet
step profile activate office
step list profiles --verbose
step profile delete office
step profile activate demo
step profile delete office

note "Settings, and brenlod's own log"
step settings read --all
step support logwrite "hello from the demo"
wait_for 10 "the text to reach the daemon's log" daemon_logged "text=hello from the demo"
step log read --ctld max_lines=5
step log read --ctld log_level=notice max_lines=2
step no such command

# ---- The menu-bar application ------------------------------------------------

# The application's windows that are mapped, as "id x y width height".
app_windows() {
  for id in $(xdotool search --onlyvisible --class KorvaneNetworksHIP 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | awk -v id="$id" '
      /Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
      /Width:/ { w = $2 } /Height:/ { h = $2 } /Map State: IsViewable/ { up = 1 }
      END { if (up) print id, x, y, w, h }'
  done
}
# The status icon: the application's small window in the tray.
tray_icon() { app_windows | awk '$4 <= 64 && $5 <= 64 { print; exit }' | grep .; }
# The open status menu: a larger window at the top of the screen, no title.
status_menu() {
  app_windows | while read -r id x y w h; do
    [ "$w" -gt 64 ] && [ "$y" -lt 100 ] && [ "$(xdotool getwindowname "$id")" != pellux ] &&
      echo "$id $x $y $w $h" && break
  done | grep .
}
config_window() {
  app_windows | while read -r id x y w h; do
    [ "$(xdotool getwindowname "$id")" = "pellux Profiles" ] && echo "$id" && break
  done | grep .
}
# An alert: a window titled "pellux" alone.
alert_window() {
  app_windows | while read -r id x y w h; do
    [ "$w" -gt 64 ] && [ "$(xdotool getwindowname "$id")" = pellux ] && echo "$id" && break
  done | grep .
}
# Quiet forms, to wait for.
icon_shown() { tray_icon > /dev/null; }
menu_open() { status_menu > /dev/null; }
config_open() { config_window > /dev/null; }
config_closed() { ! config_open; }
alert_open() { alert_window > /dev/null; }
alert_closed() { ! alert_open; }

# The notice kvx-hipd pushes: long enough to be wrapped and scrolled.
NOTICE="Scheduled maintenance of the management server orvex.example.com. \
On Saturday between 22:00 and 02:00 (UTC) the management server of this overlay network moves to \
new hardware. While it is away, the tunnels that are up now stay up and keep carrying traffic \
between the peers they join, but no new peer can be admitted, no host can sign in for the first \
time, and changes made to the network's policies reach this workstation only once the server is \
back. If you restart this computer during that time, the HIP service starts again as usual, but it \
cannot reach the management server and the status icon stays yellow until the maintenance is \
over; the service tries again every few minutes on its own, so there is nothing you need to do. \
Peers that this workstation has not talked to in the last hour may be out of reach until then, \
because their addresses are looked up through the server. If you depend on such a peer for work \
that cannot wait, open a connection to it before the maintenance starts and keep it open. When \
the server is back, the service reconnects without being asked, fetches the policy changes made \
in the meantime and brings up the tunnels those changes call for; the icon turns green again once \
this workstation is signed in. No setting on this workstation needs to change, and no profile \
needs to be edited or activated again. Should the icon still be yellow on Sunday morning, choose \
Stop HIP service and then Start HIP service from the menu; if that does not help, write to your \
network administrators with the time you noticed it and the name of the active profile. \
Choose OK to close this notice."
# The stand-in's outcome of the command file $1: "ok", "failed", or
# nothing yet.
hipd_outcome() {
  awk -v n="$1" '$1 == n { print $3; exit }' "${CONTROL}results.log" 2>/dev/null
}
hipd_answered() { [ -n "$(hipd_outcome "$1")" ]; }
# Has kvx-hipd push the notice $1 to brenlod, which hands it to the
# application: one command file in the stand-in's control folder, written
# under another name and renamed so that it is never read half written.
# A push the stand-in could not hand over (its connection to brenlod not
# made yet) is tried again. True once brenlod took it.
NOTICES=0
push_notice() {
  push_limit=$(($(now_cs) + 3000))
  while :; do
    NOTICES=$((NOTICES + 1))
    cmd="notice-$NOTICES.cmd"
    printf 'push warning %s\n' "$1" > "${CONTROL}notice.tmp"
    mv "${CONTROL}notice.tmp" "${CONTROL}$cmd"
    wait_for 30 "kvx-hipd to take the command $cmd" hipd_answered "$cmd"
    case $(hipd_outcome "$cmd") in
      ok) return 0 ;;
      failed) ;;
      *) return 1 ;;
    esac
    if [ "$(now_cs)" -ge "$push_limit" ]; then
      echo "demo: kvx-hipd could not push its notice to brenlod"
      FAILED=yes
      return 1
    fi
    sleep 0.5
  done
}
# The picture $1 shows something: more than a few colours.
not_blank() { [ "$(identify -format %k "$1" 2>/dev/null || echo 0)" -gt 8 ]; }
# Saves window $1 to $2 when it is drawn (a window just mapped may be blank
# for a moment).
window_saved() { import -window "$1" "$2" 2>/dev/null && not_blank "$2"; }
# Clicks the status icon; when it is gone, says so (and why, when the
# application has ended) and fails.
click_icon() {
  if ! icon=$(tray_icon); then
    echo "demo: the status icon is gone"
    FAILED=yes
    app_ended || true
    return 1
  fi
  set -- $icon
  xdotool mousemove --sync $(($2 + $4 / 2)) $(($3 + $5 / 2)) click 1
}

show_application() {
  for tool in xdotool xwininfo import identify; do
    if ! command -v "$tool" >/dev/null; then
      echo "demo: $tool is missing (make deps installs it); the application is not shown"
      return 0
    fi
  done
  if [ -z "${DISPLAY:-}" ]; then
    # A virtual display, with a tray host for the status icon.
    Xvfb -displayfd 3 -screen 0 800x500x24 -nolisten tcp 3> "${WORK}display" > "${WORK}xvfb.out" 2>&1 &
    XVFB_PID=$!
    has_display() { grep -q '^[0-9][0-9]*$' "${WORK}display"; }
    wait_for 15 "the virtual display" has_display
    has_display || return 0
    export DISPLAY=":$(cat "${WORK}display")"
    trayer --edge top --align right --widthtype request --height 28 --transparent false \
      --tint 0xdddddd --SetDockType true > "${WORK}trayer.out" 2>&1 &
    TRAYER_PID=$!
    echo "A virtual display $DISPLAY (Xvfb) with a tray host (trayer)."
  fi

  # The console user runs it: the one who asked sudo, else nobody. brenlod
  # takes the application's notices from the console user only.
  app_uid=${SUDO_UID:-65534}
  [ "$app_uid" -ne 0 ] || app_uid=65534
  app_gid=$(getent passwd "$app_uid" | cut -d: -f4)
  app_user=$(getent passwd "$app_uid" | cut -d: -f1)
  app_home=$(getent passwd "$app_uid" | cut -d: -f6)
  chown "$app_uid" "$KVX_CONSOLE_PATH"
  # A run-time folder of the tour's own: the application's single-instance
  # lock and hand-over socket live there, so an application of the same user
  # already running (an installed one, another demo's) does not keep the
  # tour's from starting.
  runtime="${WORK}run-$app_uid"
  mkdir -m 0700 "$runtime"
  chown "$app_uid" "$runtime"
  echo "The application runs as $app_user (uid $app_uid), as brenlod starts it for the console user,"
  echo "from its copy $APP."
  setpriv --reuid="$app_uid" --regid="$app_gid" --init-groups env -i DISPLAY="$DISPLAY" \
    ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} HOME="$app_home" USER="$app_user" LOGNAME="$app_user" \
    PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" KVX_INSTALL_DIR="$CONTENTS" \
    KVX_CONSOLE_PATH="$KVX_CONSOLE_PATH" "$APP" > "${WORK}app.out" 2>&1 &
  APP_PID=$!
  if [ -n "$XVFB_PID" ]; then
    wait_for 30 "the status icon" icon_shown
  else
    # A desktop without a status area is no fault of the tour's.
    failed_before=$FAILED
    wait_for 30 "the status icon" icon_shown
    FAILED=$failed_before
  fi
  if ! icon_shown; then
    echo "No status icon on $DISPLAY (no status area?): no screenshots."
    return 0
  fi
  echo "The status icon is in the tray."

  mkdir -p "$SHOTS"
  click_icon || return 0
  wait_for 10 "the status menu" menu_open
  if set -- $(status_menu); then
    left=$(($2 > 12 ? $2 - 12 : 0))
    width=$(($(xwininfo -root | awk '/Width:/ { print $2 }') - left))
    import -window root -crop "${width}x$(($3 + $5 + 12))+$left+0" "${SHOTS}menu.png"
    echo "The open status menu: ${SHOTS}menu.png"
    xdotool key Escape
  fi
  click_icon || return 0
  wait_for 10 "the status menu" menu_open
  xdotool key --delay 80 Up Return
  wait_for 10 "the configuration window" config_open
  if window=$(config_window); then
    import -window "$window" "${SHOTS}configure.png"
    echo "The profile configuration window: ${SHOTS}configure.png"
    xdotool windowfocus --sync "$window" key Escape
  fi
  wait_for 10 "the configuration window to close" config_closed

  # A notice kvx-hipd pushes comes up in an alert. brenlod hands notices to
  # a connected application: the tour's has connected once its start line
  # names the console user (those the daemon starts name none and end at once).
  wait_for 30 "the application's start in the daemon's log" \
    daemon_logged "text=loading app, ourUID=$app_uid desiredUID=$app_uid "
  if push_notice "$NOTICE"; then
    wait_for 30 "the alert showing kvx-hipd's notice" alert_open
    if window=$(alert_window); then
      wait_for 20 "the alert to be drawn" window_saved "$window" "${SHOTS}notice.png"
      if not_blank "${SHOTS}notice.png"; then
        echo "The alert showing a long notice from kvx-hipd: ${SHOTS}notice.png"
      else
        rm -f "${SHOTS}notice.png"
      fi
      xdotool windowfocus --sync "$window" key Return
      wait_for 10 "the alert to close on Return" alert_closed
    else
      echo "demo: kvx-hipd's notice reached brenlod, but the application showed no alert"
    fi
  fi
  if [ -n "$XVFB_PID" ]; then
    stop_desktop
  else
    echo "The application keeps running on $DISPLAY until the tour ends."
  fi
}

note "The menu-bar application"
show_application
# The README shows this run's pictures, and the status images as the build
# drew them.
DOCS="$TOP/docs/"
for shot in menu configure notice; do
  if [ -s "${SHOTS}$shot.png" ]; then cp "${SHOTS}$shot.png" "${DOCS}$shot.png"; fi
done
if [ -x "$TOP/build/release/src/mac/app/qt/kvx-status-images" ]; then
  "$TOP/build/release/src/mac/app/qt/kvx-status-images" --sheet "${DOCS}status-icons.png" >/dev/null 2>&1 || true
fi
echo "The README's pictures in $DOCS are this run's."
wait_for 10 "the application's start in the daemon's log" daemon_logged "text=loading app"

note "Stopping kvx-hipd: refused to a user other than root, done for root"
show service stop
printf '  (as the user nobody)\n'
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups "$HARBIX" service stop || status=$?
printf '(exit status %s)\n' "$status"
step service stop
wait_for 10 "kvx-hipd to be reported stopped" hipd_stopped
step service status

note "Stopping brenlod"
stop_desktop
chown 0 "$KVX_CONSOLE_PATH"
stop_daemon
show service status
printf '  (no daemon now)\n'
status=0
"$HARBIX" service status || status=$?
printf '(exit status %s)\n' "$status"

# Written out in full now that the daemon has ended.
note "This run in brenlod's log file (${CONTENTS}Logs/): its NOTICE lines and the text from harbix"
this_run_log | grep -e '^\[NOTICE' -e 'log text from external source' || true

if [ -n "$FAILED" ]; then
  echo "demo: some steps did not reach the state they show (see above)" >&2
  exit 1
fi
