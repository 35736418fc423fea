#!/bin/sh
# Writes a support bundle: one gzip-compressed tar archive in the
# installation's Logs/ folder, "support-bundle-YYYYMMDD-HHMMSS.tar.gz" (local
# time), readable by root alone (0600). It holds what a support engineer
# needs and nothing secret: the daemon's recent log files, brenlod.conf, each
# profile's settings files, hipvars.txt and the tail of hip.log, the replies
# of "harbix service status --verbose" and "harbix list versions", the
# system's and kernel's versions and the network interfaces. Every text goes
# through the daemon's own redaction ("brenlod --redact", the rules that keep
# secrets out of its log), which replaces the values of invitation codes,
# passwords, tokens and other credentials by "<redacted>" and drops
# private-key blocks; key and certificate files are never taken.
#
# Usage: mac_sendbundle.sh [LOG_BOUND]. LOG_BOUND is the daemon's log size
# bound in bytes (brenlod passes the one in force; 64 MiB when not given).
# The bundle takes the newest 50 000 lines of each day's log, the day's
# parts taken together, and no more of the logs than fits in three eighths
# of the bound. The bundles kept in Logs/ count against a budget of half the
# bound: the newest always stays, older ones only while all of them together
# fit (and never more than five), so that Logs/ stays within one and a half
# times the bound however often any user asks.
#
# Exits 0 once the archive is complete in Logs/; 1 when it could not be
# written whole, in which case nothing is left in Logs/.
#
# brenlod runs this for "support bundle" (on a worker, answering others
# meanwhile). The script then does not ask the daemon again from inside one
# of its own commands, which a daemon at its connection cap could not answer:
# it records what those replies are made of instead (the kvx-hipd processes
# and the files read for them, which the bundle holds anyway). Run by an
# administrator, it asks harbix.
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
HIP_LOG_LINES=2000
HARBIX_SECONDS=30
# Any local user may ask for a bundle: only the newest few are kept, within
# their budget, so that asking again and again cannot fill the disk.
KEEP_BUNDLES=5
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
# Room a bundle's log text takes at most, and the budget of the bundles kept.
LOG_TEXT_BYTES=$((LOG_BOUND * 3 / 8))
BUNDLE_BUDGET=$((LOG_BOUND / 2))

# Standard input to standard output with every secret cut out, by the one
# rule set the daemon's log uses: values of secret names (also within
# compound, glued and percent-encoded names, in "name=value", "name: value",
# "name => value", JSON, markup and URL queries; a line that is such a
# setting loses the rest of the line), Cookie and Authorization header
# values, a URL's password, and every private-key block; status codes and
# properties of a secret ("password_policy") stay. Fails when the filter does.
redact() {
  "$REDACTOR" --redact
}

# take FILE DEST [LINES]: the regular file FILE (never through a link),
# redacted, into DEST; only its last LINES lines when LINES is given.
take() {
  [ -f "$1" ] && [ ! -L "$1" ] || return 0
  mkdir -p "$(dirname "$2")" || return 1
  if [ -n "${3:-}" ]; then
    tail -n "$3" -- "$1" | redact > "$2"
  else
    redact < "$1" > "$2"
  fi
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

# take_logs DEST: the newest MAX_LOG_LINES lines of each day's log, redacted,
# the newest days first while LOG_TEXT_BYTES last; each part into DEST under
# its own name.
take_logs() {
  bytes_left=$LOG_TEXT_BYTES
  day_seen=
  raw="$work/raw.log"
  log_parts | {
    while IFS=' ' read -r day stamp part name; do
      if [ "$day" != "$day_seen" ]; then
        day_seen=$day
        lines_left=$MAX_LOG_LINES
      fi
      [ "$lines_left" -gt 0 ] && [ "$bytes_left" -gt 0 ] || continue
      log="$LOGS/$name"
      [ -f "$log" ] && [ ! -L "$log" ] || continue
      tail -n "$lines_left" -- "$log" > "$raw" || exit 1
      size=$(wc -c < "$raw") || exit 1
      if [ "$size" -gt "$bytes_left" ]; then
        # Only whole lines: the one cut at the front goes.
        tail -c "$bytes_left" -- "$raw" | sed 1d > "$raw.cut" && mv -f -- "$raw.cut" "$raw" || exit 1
        size=$(wc -c < "$raw") || exit 1
        bytes_left=0
      else
        bytes_left=$((bytes_left - size))
      fi
      lines=$(wc -l < "$raw") || exit 1
      lines_left=$((lines_left - lines))
      redact < "$raw" > "$1/$name" || exit 1
    done
    rm -f -- "$raw"
  }
}

# prune_bundles JUST_WRITTEN: the bundle just written stays, as the newest;
# the others, newest first (by their names' time, then their number within
# the second), only while all together stay within BUNDLE_BUDGET and
# KEEP_BUNDLES.
prune_bundles() {
  find "$LOGS" -maxdepth 1 -type f -name 'support-bundle-*.tar.gz' |
    while IFS= read -r old; do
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
      printf '%s %s\n' "$key" "$old"
    done | sort -r | {
      total=$(wc -c < "$1") || total=0
      count=1
      over=
      while IFS=' ' read -r key old; do
        size=$(wc -c < "$old" 2>/dev/null) || continue
        total=$((total + size))
        count=$((count + 1))
        if [ "$total" -gt "$BUNDLE_BUDGET" ] || [ "$count" -gt "$KEEP_BUNDLES" ]; then
          over=1
        fi
        [ -z "$over" ] || rm -f -- "$old"
      done
    }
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
work=$(mktemp -d "$LOGS/.bundle-XXXXXX") || fail "cannot write in $LOGS"
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
name="support-bundle-$(date +%Y%m%d-%H%M%S)"
dir="$work/$name"
mkdir "$dir" || fail "cannot write in $LOGS"

# ---- The daemon's recent log files and its settings.
mkdir "$dir/logs" || fail "cannot write in $LOGS"
take_logs "$dir/logs" || fail "cannot copy the log files"
take "${CONTENTS}Resources/brenlod.conf" "$dir/brenlod.conf" || fail "cannot copy brenlod.conf"

# ---- The profiles: settings files, state, the tail of hip.log. Only plain
# folders, never a link; no key or certificate file.
take "$PROFILES/.current" "$dir/profiles/.current" || fail "cannot copy .current"
for folder in "$PROFILES"/* "$PROFILES"/.factory; do
  [ -d "$folder" ] && [ ! -L "$folder" ] || continue
  out="$dir/profiles/${folder##*/}"
  for file in profile_name hip.conf ostrel.conf mapconfig.static device_id firmware_revision hipvars.txt; do
    take "$folder/$file" "$out/$file" || fail "cannot copy $folder/$file"
  done
  take "$folder/hip.log" "$out/hip.log" "$HIP_LOG_LINES" || fail "cannot copy $folder/hip.log"
done

# ---- The service as the daemon sees it.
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
} | redact > "$dir/service.txt" || fail "cannot write the service state"

# ---- The system.
{
  section "date" date -u '+%Y-%m-%d %H:%M:%S UTC'
  section "uname -a" uname -a
  section "kernel" cat /proc/version
  section "os-release" cat /etc/os-release
  if command -v dpkg-query >/dev/null 2>&1; then
    section "package" dpkg-query -W -f '${Package} ${Version} ${Status}\n' '@KVX_PACKAGE_NAME@'
  fi
  section "network interfaces" interfaces
} | redact > "$dir/system.txt" || fail "cannot write the system's state"

# ---- The archive: complete and checked before it gets its name in Logs/.
tar -C "$work" -czf "$work/bundle.tar.gz" "$name" || fail "cannot write the archive"
gzip -t "$work/bundle.tar.gz" || fail "the archive is damaged"
# What it was made of takes no more room in Logs/.
rm -rf -- "$dir"
chmod 0600 "$work/bundle.tar.gz" || fail "cannot protect the archive"
sync "$work/bundle.tar.gz" 2>/dev/null || true
# A hard link never replaces a bundle of the same second.
final="$LOGS/$name.tar.gz"
n=1
while ! ln "$work/bundle.tar.gz" "$final" 2>/dev/null; do
  n=$((n + 1))
  [ "$n" -le 20 ] || fail "cannot name the archive in $LOGS"
  final="$LOGS/$name-$n.tar.gz"
done
prune_bundles "$final"
echo "support bundle written to $final"
exit 0
