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
# Exits 0 once the archive is complete in Logs/; 1 when it could not be
# written whole, in which case nothing is left in Logs/. Logs/ keeps the
# newest five bundles.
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
# The daemon's log files (the file emitter's prefix in brenlod.json).
LOG_PREFIX=brenlod-
RECENT_DAYS=7
MAX_LOG_LINES=50000
HIP_LOG_LINES=2000
HARBIX_SECONDS=30
# Any local user may ask for a bundle: only the newest few are kept, so that
# asking again and again cannot fill the disk.
KEEP_BUNDLES=5

fail() {
  echo "mac_sendbundle.sh: $*" >&2
  exit 1
}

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
find "$LOGS" -maxdepth 1 -type f -name "${LOG_PREFIX}*.log" -mtime "-$RECENT_DAYS" 2>/dev/null |
  while IFS= read -r log; do
    take "$log" "$dir/logs/${log##*/}" "$MAX_LOG_LINES" || exit 1
  done || fail "cannot copy the log files"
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
# The oldest bundles beyond KEEP_BUNDLES go (their names sort by time).
find "$LOGS" -maxdepth 1 -type f -name 'support-bundle-*.tar.gz' | sort | head -n "-$KEEP_BUNDLES" |
  while IFS= read -r old; do
    [ "$old" = "$final" ] || rm -f -- "$old"
  done
echo "support bundle written to $final"
exit 0
