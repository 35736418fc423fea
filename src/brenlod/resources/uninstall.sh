#!/bin/sh
# Removes the system from this machine. When it was installed as the Debian
# package, the package is purged (its removal scripts stop and disable the
# service; purging also deletes the profiles, settings and logs in the
# installation folder). Otherwise the service is stopped and disabled, the
# installation's programs are stopped, and what the install rules put in
# place is removed: the unit, the polkit actions, the desktop entries, the
# run-time folder and the installation folder itself. Nothing outside the
# installation folder is followed: a profile that is a link to a folder
# elsewhere loses only its link.
#
# Started by vornix ("uninstall", as root, detached, with the argument
# "disown", which is not needed here) and by do_uninstall.sh. Asks for
# administrator rights with pkexec when not run by root. Exits 0 when
# everything was removed.
set -u

CONTENTS='@KVX_CONTENTS@'
UNIT='@KVX_UNIT_NAME@'
UNIT_FILE='@KVX_UNIT_DIR@@KVX_UNIT_NAME@'
POLICY_FILE='@KVX_POLKIT_DIR@@KVX_POLICY_NAME@'
DESKTOP_DIR='@KVX_DESKTOP_DIR@'
# The desktop entries the install rules put in DESKTOP_DIR, by name.
DESKTOP_ENTRIES='@KVX_DESKTOP_ENTRIES@'
RUN_DIR='@KVX_RUN_DIR_PATH@'
PACKAGE='@KVX_PACKAGE_NAME@'
SELF="${CONTENTS}Resources/uninstall.sh"

say() { echo "uninstall: $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  exec pkexec "$SELF"
fi

# Never more than one installation folder's worth: an absolute folder below
# the root, holding the daemon.
case "$CONTENTS" in
  /?*/) ;;
  *) say "refusing the installation folder '$CONTENTS'"; exit 2 ;;
esac
if [ ! -e "${CONTENTS}MacOS/brenlod" ]; then
  say "${CONTENTS} holds no installation"
  exit 2
fi

# ---- Installed as a package: the package's own scripts do the work.
if command -v dpkg-query >/dev/null 2>&1 &&
   [ "$(dpkg-query -S "${CONTENTS}MacOS/brenlod" 2>/dev/null | sed -n 's/: .*//p')" = "$PACKAGE" ]; then
  say "removing the package $PACKAGE"
  DEBIAN_FRONTEND=noninteractive dpkg --purge "$PACKAGE"
  exit $?
fi

# ---- Installed by hand (make install).
systemd_runs() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }
if systemd_runs; then
  systemctl stop "$UNIT" >/dev/null 2>&1 || true
fi
if command -v systemctl >/dev/null 2>&1 && [ -e "$UNIT_FILE" ]; then
  systemctl disable "$UNIT" >/dev/null 2>&1 || true
fi

. "${CONTENTS}Resources/stop_programs.sh"
# brenlod started by hand, then its children, as the daemon stops them.
kvx_stop_programs "$CONTENTS" TERM 10 brenlod
kvx_stop_programs "$CONTENTS" INT 30 kvx-hipd
kvx_stop_programs "$CONTENTS" TERM 10 KorvaneNetworksHIP

failed=
remove() {
  if ! rm -rf -- "$1"; then
    say "could not remove $1"
    failed=yes
  fi
}
remove "$UNIT_FILE"
if systemd_runs; then systemctl daemon-reload >/dev/null 2>&1 || true; fi
remove "$POLICY_FILE"
for entry in $DESKTOP_ENTRIES; do
  remove "${DESKTOP_DIR}$entry"
done
remove "${RUN_DIR%/}"
# Without the trailing "/": a folder that is a link loses only the link.
remove "${CONTENTS%/}"

if [ -n "$failed" ]; then exit 1; fi
say "removed ${CONTENTS}"
exit 0
