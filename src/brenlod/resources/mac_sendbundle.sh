#!/bin/sh
# Writes a support bundle: one gzip-compressed tar archive in the
# installation's Logs/ folder, "support-bundle-YYYYMMDD-HHMMSS.tar.gz" (local
# time), readable by root alone (0600 when root asked for it, 0400 when
# another user did). It holds what a support engineer needs and nothing
# secret: the daemon's recent log files, brenlod.conf, each profile's
# settings files, hipvars.txt and the tail of hip.log, the replies
# of "harbix service status --verbose" and "harbix list versions", the
# system's and kernel's versions and the network interfaces. Every text goes
# through the daemon's own redaction ("brenlod --redact", the rules that keep
# secrets out of its log), which replaces the values of invitation codes,
# passwords, tokens and other credentials by "<redacted>" and drops
# private-key blocks; brenlod.conf through "brenlod --redact-settings", which
# reads it as the daemon does, so that a secret setting's value goes whole
# whatever quotes it holds. Key and certificate files are never taken.
#
# Usage: mac_sendbundle.sh [LOG_BOUND [UID]]. LOG_BOUND is the daemon's log
# size bound in bytes (brenlod passes the one in force; 64 MiB when not given
# or empty, and never less than the daemon's least, 1 MiB). UID is the user
# who asked (brenlod passes it; root when not given). Logs/ holds the
# daemon's log within that bound and the bundles within half as much again,
# at every moment and however often any user asks: the bundles kept and the
# bundles being made, each of which reserves a quarter of that half for its
# work folder before it copies anything. At most two are made at once (a
# third waits), so half of that half always stays for the bundles kept: a
# run removes only the older bundles, oldest first, that do not fit beside
# the shares reserved. A bundle's contents take at most half of its share,
# since its archive is written beside them: the newest 50 000 lines of each
# day's log, the day's parts taken together and the newest days first,
# after the settings, the profiles and the service's and system's state,
# and each file cut to the room left when it does not fit. Once written, the
# newest bundle always stays; older ones only while all of them together fit
# in the half of the budget that the runs made at once leave (and never more
# than five).
#
# A run that another user asked for never removes a bundle of root's: the
# archive's mode records who asked (every archive is root's file, and only
# root can change its mode, so no user can forge it, and it goes with the
# file). Such a run counts every archive that is not 0400 as root's: it
# stays, counted against the budget and the five (so a user's newest may be
# a sixth beside five of root's), and while those alone leave no room for
# the run's share, the run waits as for any room. Root's runs remove any
# bundle, oldest first.
#
# Exits 0 once the archive is complete in Logs/; 1 when it could not be
# written whole, in which case nothing is left in Logs/.
#
# brenlod runs this for "support bundle" (on a worker, answering others
# meanwhile; at most one of root's and one of another user's at once, so
# neither waits for the other's room). The script then does not ask the daemon again
# from inside one of its own commands, which a daemon at its connection cap
# could not answer: it records what those replies are made of instead (the
# kvx-hipd processes and the files read for them, which the bundle holds
# anyway). Run by an administrator, it asks harbix.
set -u
umask 077
LC_ALL=C
export LC_ALL

CONTENTS='@KVX_CONTENTS@'
LOGS="${CONTENTS}Logs"
PROFILES="${CONTENTS}Profiles"
HARBIX="${CONTENTS}MacOS/harbix"
# The installation's own daemon program, the one keeper of the secret rules.
REDACTOR="${CONTENTS}MacOS/brenlod"
# The daemon's log files (the file emitter's prefix in brenlod.json), each
# day's written in parts: "brenlod-DAY.log", "brenlod-DAY.2.log", ...
LOG_PREFIX=brenlod-
RECENT_DAYS=7
# Lines kept of each day's log.
MAX_LOG_LINES=50000
DEFAULT_LOG_BOUND=67108864
# The daemon never keeps its log within less.
LEAST_LOG_BOUND=1048576
HIP_LOG_LINES=2000
HARBIX_SECONDS=30
# Any local user may ask for a bundle: only the newest few are kept, within
# their budget, so that asking again and again cannot fill the disk.
KEEP_BUNDLES=5
# How long a bundle waits for room while other bundles being made hold it
# (only when more are made at once than the daemon makes).
ROOM_WAIT_SECONDS=300
# What a folder takes on disk, empty.
FOLDER_BYTES=4096
# Patterns of the dates and times in file names.
D8='[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]'
D2='[0-9][0-9]'

fail() {
  echo "mac_sendbundle.sh: $*" >&2
  exit 1
}

# (At most 15 digits, well within the shell's arithmetic.)
case ${1:-$DEFAULT_LOG_BOUND} in
  '' | *[!0-9]* | 0* | ????????????????*) fail "the log bound is a number of bytes" ;;
esac
LOG_BOUND=${1:-$DEFAULT_LOG_BOUND}
[ "$LOG_BOUND" -ge "$LEAST_LOG_BOUND" ] || LOG_BOUND=$LEAST_LOG_BOUND
# Who asked: root, or another user (anything but 0, an unknown one too).
by_root=
[ "${2:-0}" != 0 ] || by_root=1
# The mode of a bundle of root's, and of another user's.
ROOT_BUNDLE_MODE=600
USER_BUNDLE_MODE=400
# Room in Logs/ beside the daemon's log: the bundles kept and the work
# folders of those being made.
BUNDLE_BUDGET=$((LOG_BOUND / 2))
# What a bundle being made reserves of it, from the moment its work folder
# is made until its archive has taken the folder's place. The daemon makes
# at most two at once (one of root's, one of another user's), and a third
# waits: half the budget stays for the bundles kept.
BUNDLES_AT_ONCE=2
BUNDLE_SHARE=$((BUNDLE_BUDGET / 4))
# What an archive takes beyond its entries (each counted with its header and
# padding, see entry_cost): tar's closing blocks and record, and gzip's
# framing of text that does not compress (under a thousandth).
ARCHIVE_SLACK=$((16384 + BUNDLE_SHARE / 1024))
# The contents may take half of what is left beside the work folder itself:
# at the end the archive is written beside them, and it is no larger than
# they are counted.
CONTENT_BYTES=$(((BUNDLE_SHARE - ARCHIVE_SLACK - FOLDER_BYTES) / 2))
# The room of the contents still free.
left=$CONTENT_BYTES
# The lock over the budget: a file of root's that no other user can open (so
# none can hold it), beside the daemon's settings rather than among the
# bundles.
LOCK="${CONTENTS}Resources/.bundle.lock"
work=

# Standard input to standard output with every secret cut out, by the one
# rule set the daemon's log uses: values of secret names (also within
# compound, glued and percent-encoded names, in "name=value", "name: value",
# "name => value", JSON, markup and URL queries; a line that is such a
# setting loses the rest of the line), Cookie and Authorization header
# values, a URL's password, and every private-key block; status codes and
# properties of a secret ("password_policy") stay. Fails when the filter does.
# redact_mode names the filter: --redact-settings while the daemon's
# settings file is taken.
redact_mode=--redact
redact() {
  "$REDACTOR" "$redact_mode"
}

# redact_into DEST BYTES: standard input, redacted, into DEST, cut at BYTES.
# Fails when the filter does (not when the cut alone ended it).
redact_into() {
  filtered=$({ { redact; echo "$?" >&3; } | head -c "$2" > "$1"; } 3>&1) || return 1
  [ "$filtered" = 0 ] && return 0
  size=$(wc -c < "$1") || return 1
  [ "$size" -ge "$2" ]
}

# entry_cost PATH: sets cost to what the entry at PATH (within the work
# folder) takes beside its text: its header and padding in the archive,
# with a header of its own for a long name, and its name in its folder.
entry_cost() {
  cost=$((1024 + 16 + ${#1}))
  [ "${#1}" -lt 100 ] || cost=$((cost + 512 + (${#1} + 512) / 512 * 512))
}

# claim BYTES: takes BYTES of the room left; false when it is not there.
claim() {
  [ "$1" -le "$left" ] || return 1
  left=$((left - $1))
}

# make_dir PATH: the folder PATH within the work folder; false when there
# is no room left for it.
make_dir() {
  entry_cost "$1"
  claim $((cost + FOLDER_BYTES)) || return 1
  mkdir "$work/$1"
}

# room_for PATH [PART]: sets room to what a file at PATH may take of the
# room left (a PART-th of it when given), its entry counted; false when
# nothing.
room_for() {
  entry_cost "$1"
  room=$((left / ${2:-1} - cost))
  [ "$room" -gt 0 ]
}

# keep PATH: counts the file written at PATH against the room left.
keep() {
  entry_cost "$1"
  size=$(wc -c < "$work/$1") || return 1
  claim $((size + cost)) || { rm -f -- "$work/$1"; return 1; }
}

# tail_into FILE PATH LINES: the last LINES lines of FILE, only whole ones
# and as much as room allows (with some to spare for the redaction), redacted,
# into PATH; got receives the number of lines taken, and cut is 1 when FILE
# held more than the room allowed (else empty). FILE is read as it was when
# its size was taken, however much is written to it meanwhile. Returns 2,
# writing nothing, when FILE has gone meanwhile (the daemon removes its
# oldest log files for its bound at any time).
tail_into() {
  size=$(wc -c 2>/dev/null < "$1") || { [ -e "$1" ] || return 2; return 1; }
  most=$((room - room / 16))
  off=0
  cut=
  from=1
  if [ "$size" -gt "$most" ]; then
    off=$((size - most))
    cut=1
    # Unless the byte before is a newline, the line cut at the front goes.
    [ "$(tail -c "+$off" -- "$1" | head -c 1 | wc -l)" = 1 ] || from=2
  fi
  tail -c "+$((off + 1))" -- "$1" | head -c "$((size - off))" | tail -n "+$from" | tail -n "$3" |
    redact_into "$work/$2" "$room" || return 1
  got=$(wc -l < "$work/$2") || return 1
}

# take FILE PATH [LINES]: the regular file FILE (never through a link),
# redacted, into PATH; only its last LINES lines, within a quarter of the
# room left, when LINES is given. Cut to the room left; left out when
# there is none.
take() {
  [ -f "$1" ] && [ ! -L "$1" ] || return 0
  if [ -n "${3:-}" ]; then
    room_for "$2" 4 || return 0
    tail_into "$1" "$2" "$3" || { [ "$?" = 2 ] && return 0; return 1; }
  else
    room_for "$2" || return 0
    redact_into "$work/$2" "$room" < "$1" || return 1
  fi
  keep "$2"
}

# The daemon's recent log files, one a line as "DAY STAMP PART NAME", the
# newest day first and each day's parts from the last written back. A name
# of another form is a day of its own, after the others.
log_parts() {
  odd=0
  find "$LOGS" -maxdepth 1 -type f -name "${LOG_PREFIX}*.log" -mtime "-$RECENT_DAYS" 2>/dev/null |
    while IFS= read -r log; do
      name=${log##*/}
      stamp=${name#"$LOG_PREFIX"}
      stamp=${stamp%.log}
      part=1
      case $stamp in
        *.*)
          # The second part and later: "DAY.n.log", n without a leading zero.
          part=${stamp##*.}
          stamp=${stamp%.*}
          case $part in
            '' | 0* | 1 | *[!0-9]*) stamp= ;;
          esac
          ;;
      esac
      # shellcheck disable=SC2254 # the patterns are meant as globs
      case $stamp in
        $D8 | $D8-$D2 | $D8-$D2$D2 | $D8-$D2$D2$D2) printf '%s %s %s %s\n' "${stamp%%-*}" "$stamp" "$part" "$name" ;;
        *)
          odd=$((odd + 1))
          printf '0-%s - 1 %s\n' "$odd" "$name"
          ;;
      esac
    done | sort -k1,1r -k2,2r -k3,3nr
}

# take_logs PATH: the newest MAX_LOG_LINES lines of each day's log, redacted,
# the newest days first while there is room; each part into the folder PATH
# under its own name.
take_logs() {
  parts=$(log_parts) || return 1
  day_seen=
  while IFS=' ' read -r day stamp part file; do
    [ -n "$file" ] || continue
    if [ "$day" != "$day_seen" ]; then
      day_seen=$day
      lines_left=$MAX_LOG_LINES
    fi
    [ "$lines_left" -gt 0 ] || continue
    log="$LOGS/$file"
    [ -f "$log" ] && [ ! -L "$log" ] || continue
    room_for "$1/$file" && [ "$room" -gt 16 ] || break
    tail_into "$log" "$1/$file" "$lines_left" || { [ "$?" = 2 ] && continue; return 1; }
    keep "$1/$file" || return 1
    lines_left=$((lines_left - got))
    # The older lines would leave a gap behind the newest.
    [ -z "$cut" ] || break
  done <<EOF
$parts
EOF
}

# trim_bundles KEPT BYTES MOST: the bundles in Logs/, newest first (by their
# names' time, then their number within the second), stay only while all
# together stay within BYTES and MOST of them; KEPT (when not empty) counts
# as the newest and stays. In a run another user asked for, root's bundles
# stay and count first; false, removing nothing, when they and KEPT alone
# take more than BYTES. Call with the lock held.
trim_bundles() {
  # "KEY STAYS PATH", STAYS 1 for a bundle this run leaves.
  listed=$(find "$LOGS" -maxdepth 1 -type f -name 'support-bundle-*.tar.gz' -printf '%m %p\n' |
    while IFS=' ' read -r mode old; do
      [ "$old" != "$1" ] || continue
      key=${old##*/}
      key=${key#support-bundle-}
      key=${key%.tar.gz}
      # A bundle of the same second as another is "-n" (2 to 20) after it.
      # shellcheck disable=SC2254 # the patterns are meant as globs
      case $key in
        $D8-$D2$D2$D2) key="$key-01" ;;
        $D8-$D2$D2$D2-[0-9]) key="${key%-*}-0${key##*-}" ;;
      esac
      stays=0
      [ -n "$by_root" ] || [ "$mode" = "$USER_BUNDLE_MODE" ] || stays=1
      printf '%s %s %s\n' "$key" "$stays" "$old"
    done | sort -r) || return 1
  total=0
  count=0
  if [ -n "$1" ]; then
    total=$(wc -c < "$1") || total=0
    count=1
  fi
  # Root's bundles first (pass 1, counted only), then the others.
  for pass in 1 0; do
    over=
    while IFS=' ' read -r key stays old; do
      [ -n "$old" ] && [ "$stays" = "$pass" ] || continue
      size=$(wc -c < "$old" 2>/dev/null) || continue
      total=$((total + size))
      count=$((count + 1))
      if [ "$total" -gt "$2" ] || [ "$count" -gt "$3" ]; then
        over=1
      fi
      [ "$pass" = 1 ] || [ -z "$over" ] || rm -f -- "$old"
    done <<EOF
$listed
EOF
    # Only bytes make a run wait: the five may all be root's.
    [ "$pass" = 0 ] || [ "$total" -le "$2" ] || return 1
  done
}

# count_makers: makers receives the number of other bundles being made.
# Each holds a lock on its work folder while it runs; a folder that nobody
# holds (its script was killed) goes. Call with the lock held.
count_makers() {
  makers=0
  for held in "$LOGS"/.bundle-*; do
    [ -d "$held" ] && [ ! -L "$held" ] && [ "$held" != "$work" ] || continue
    if flock -n "$held" true 2>/dev/null; then
      rm -rf -- "$held"
    else
      makers=$((makers + 1))
    fi
  done
}

# reserve_share: makes the work folder, holding its lock, once the budget
# has room for its share beside the other bundles being made, the older
# bundles that do not fit beside them going, oldest first. While the others
# (or, in a user's run, root's bundles) hold the room, waits for it (at most
# ROOM_WAIT_SECONDS).
reserve_share() {
  waited=0
  while :; do
    flock 9 || fail "cannot lock $LOCK"
    count_makers
    room=$((BUNDLE_BUDGET - (makers + 1) * BUNDLE_SHARE))
    if [ "$makers" -lt "$BUNDLES_AT_ONCE" ] && trim_bundles "" "$room" "$KEEP_BUNDLES"; then
      work=$(mktemp -d "$LOGS/.bundle-XXXXXX") || fail "cannot write in $LOGS"
      exec 8< "$work"
      flock -n 8 || fail "cannot lock $work"
      flock -u 9
      return 0
    fi
    flock -u 9
    [ "$waited" -lt "$ROOM_WAIT_SECONDS" ] || fail "no room in $LOGS for another bundle"
    waited=$((waited + 1))
    sleep 1
  done
}

# True when brenlod (by its program's name) is among this script's
# ancestors.
run_by_daemon() {
  pid=$$
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe=
    exe=${exe% (deleted)}
    if [ "${exe##*/}" = brenlod ]; then
      return 0
    fi
    pid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
  done
  return 1
}

# section TITLE COMMAND...: a heading, then the command's output and status.
section() {
  title=$1
  shift
  printf '==== %s\n' "$title"
  "$@" 2>&1
  printf '(exit status %s)\n\n' "$?"
}

hipd_processes() {
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case "${target% (deleted)}" in
      */kvx-hipd)
        pid=${exe#/proc/}
        pid=${pid%/exe}
        printf '%s %s\n' "$pid" "$target"
        ;;
    esac
  done
}

first_line() { head -n 1 -- "$1"; }

interfaces() {
  if command -v ip >/dev/null 2>&1; then
    ip -details address show
    echo
    ip route show table all
  else
    for nic in /sys/class/net/*; do
      printf '%s address=%s state=%s mtu=%s\n' "${nic##*/}" "$(cat "$nic/address" 2>/dev/null)" \
        "$(cat "$nic/operstate" 2>/dev/null)" "$(cat "$nic/mtu" 2>/dev/null)"
    done
    echo
    cat /proc/net/if_inet6 /proc/net/route 2>/dev/null
  fi
}

[ -d "$LOGS" ] && [ ! -L "$LOGS" ] || fail "no folder $LOGS"
# Without the filter nothing may be collected.
[ -f "$REDACTOR" ] && [ -x "$REDACTOR" ] || fail "no $REDACTOR to redact with"
(exec 9>> "$LOCK") 2>/dev/null || fail "cannot write $LOCK"
exec 9>> "$LOCK"
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
reserve_share
name="support-bundle-$(date +%Y%m%d-%H%M%S)"
dir="$work/$name"
make_dir "$name" || fail "no room for a bundle in $LOGS"

# ---- The daemon's settings.
redact_mode=--redact-settings
take "${CONTENTS}Resources/brenlod.conf" "$name/brenlod.conf" || fail "cannot copy brenlod.conf"
redact_mode=--redact

# ---- The profiles: settings files, state, the tail of hip.log. Only plain
# folders, never a link; no key or certificate file.
if make_dir "$name/profiles"; then
  take "$PROFILES/.current" "$name/profiles/.current" || fail "cannot copy .current"
  for folder in "$PROFILES"/* "$PROFILES"/.factory; do
    [ -d "$folder" ] && [ ! -L "$folder" ] || continue
    out="$name/profiles/${folder##*/}"
    make_dir "$out" || break
    for file in profile_name hip.conf ostrel.conf mapconfig.static device_id firmware_revision hipvars.txt; do
      take "$folder/$file" "$out/$file" || fail "cannot copy $folder/$file"
    done
    take "$folder/hip.log" "$out/hip.log" "$HIP_LOG_LINES" || fail "cannot copy $folder/hip.log"
  done
fi

# ---- The service as the daemon sees it (within a quarter of the room left).
if room_for "$name/service.txt" 4; then
  {
    if run_by_daemon; then
      echo "Collected by brenlod for \"support bundle\", without asking the daemon again: its"
      echo "replies are replaced by what they are made of (\"service status\": the kvx-hipd"
      echo "processes and the active profile's hipvars.txt, in profiles/; \"list versions\":"
      echo "the template's firmware_revision)."
      echo
      section "kvx-hipd processes" hipd_processes
      section "firmware_revision" first_line "$PROFILES/.factory/firmware_revision"
    else
      section "harbix service status --verbose" timeout "$HARBIX_SECONDS" "$HARBIX" service status --verbose
      section "harbix list versions" timeout "$HARBIX_SECONDS" "$HARBIX" list versions
    fi
  } | redact_into "$dir/service.txt" "$room" && keep "$name/service.txt" || fail "cannot write the service state"
fi

# ---- The system (likewise).
if room_for "$name/system.txt" 4; then
  {
    section "date" date -u '+%Y-%m-%d %H:%M:%S UTC'
    section "uname -a" uname -a
    section "kernel" cat /proc/version
    section "os-release" cat /etc/os-release
    if command -v dpkg-query >/dev/null 2>&1; then
      section "package" dpkg-query -W -f '${Package} ${Version} ${Status}\n' '@KVX_PACKAGE_NAME@'
    fi
    section "network interfaces" interfaces
  } | redact_into "$dir/system.txt" "$room" && keep "$name/system.txt" || fail "cannot write the system's state"
fi

# ---- The daemon's recent log files, with the room left.
make_dir "$name/logs" && { take_logs "$name/logs" || fail "cannot copy the log files"; }

# ---- The archive: complete and checked before it gets its name in Logs/.
tar -C "$work" -czf "$work/bundle.tar.gz" "$name" || fail "cannot write the archive"
gzip -t "$work/bundle.tar.gz" || fail "the archive is damaged"
# What it was made of takes no more room in Logs/.
rm -rf -- "$dir"
mode=$USER_BUNDLE_MODE
[ -z "$by_root" ] || mode=$ROOT_BUNDLE_MODE
chmod "$mode" "$work/bundle.tar.gz" || fail "cannot protect the archive"
sync "$work/bundle.tar.gz" 2>/dev/null || true
# The archive takes the work folder's place in the budget: named (never in
# place of a bundle of the same second), the older bundles trimmed, and the
# work folder gone, all under the lock.
flock 9 || fail "cannot lock $LOCK"
final="$LOGS/$name.tar.gz"
n=1
while [ -e "$final" ] || [ -L "$final" ]; do
  n=$((n + 1))
  [ "$n" -le 20 ] || fail "cannot name the archive in $LOGS"
  final="$LOGS/$name-$n.tar.gz"
done
mv -f -- "$work/bundle.tar.gz" "$final" || fail "cannot name the archive in $LOGS"
# To the room that the runs made at once leave, whether or not they run
# now: so root's bundles never take the share of a user's next run, which
# cannot remove them. (Nor can they be over here: root's runs trim them to
# this room too.)
trim_bundles "$final" "$((BUNDLE_BUDGET - BUNDLES_AT_ONCE * BUNDLE_SHARE))" "$KEEP_BUNDLES" || true
rm -rf -- "$work"
flock -u 9
echo "support bundle written to $final"
exit 0
