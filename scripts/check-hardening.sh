#!/bin/sh
# Checks built programs for the hardening of a Release build, from their ELF
# headers (readelf): a position-independent executable, full RELRO (a
# GNU_RELRO segment and immediate binding), the stack protector (a call of
# __stack_chk_fail) and _FORTIFY_SOURCE (calls of checked functions,
# "__*_chk"). A program that calls no function the stack protector or the
# fortification would cover (a script, a trivial program) is not faulted for
# those two.
#
#   check-hardening.sh FILE|FOLDER...    (a folder: every ELF file in it)
#
# Prints one line per program; exits 0 when every program has everything,
# 1 when one lacks something, 2 on a usage error or a missing readelf.
set -u
command -v readelf >/dev/null 2>&1 || { echo "check-hardening: readelf is missing" >&2; exit 2; }
[ $# -gt 0 ] || { echo "usage: check-hardening.sh FILE|FOLDER..." >&2; exit 2; }

is_elf() { [ -f "$1" ] && [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = "177ELF" ]; }

# Functions that _FORTIFY_SOURCE replaces by checked forms when it can.
FORTIFIABLE='memcpy|memmove|memset|strcpy|stpcpy|strncpy|strcat|strncat|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|vfprintf|read|pread|recv|recvfrom|fgets|getcwd|readlink|realpath|poll|ppoll'

failed=0
check() {
  file=$1
  header=$(readelf -h "$file" 2>/dev/null)
  dynamic=$(readelf -d "$file" 2>/dev/null)
  segments=$(readelf -lW "$file" 2>/dev/null)
  symbols=$(readelf --dyn-syms -W "$file" 2>/dev/null | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  missing=""
  if ! printf '%s\n' "$header" | grep -q 'Type:[[:space:]]*DYN' ||
     ! printf '%s\n' "$dynamic" | grep -q 'FLAGS_1.*PIE'; then
    missing="$missing PIE"
  fi
  printf '%s\n' "$segments" | grep -q 'GNU_RELRO' || missing="$missing RELRO"
  printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW|\(BIND_NOW\)' || missing="$missing BIND_NOW"
  if ! printf '%s\n' "$symbols" | grep -qx '__stack_chk_fail'; then
    # Only a program with no local array at all has no protected function.
    printf '%s\n' "$symbols" | grep -Eqx "($FORTIFIABLE)" && missing="$missing STACK_PROTECTOR"
  fi
  if ! printf '%s\n' "$symbols" | grep -Eqx '__[a-z0-9_]+_chk'; then
    printf '%s\n' "$symbols" | grep -Eqx "($FORTIFIABLE)" && missing="$missing FORTIFY"
  fi
  if [ -n "$missing" ]; then
    echo "$file: missing:$missing"
    failed=1
  else
    echo "$file: PIE RELRO BIND_NOW STACK_PROTECTOR FORTIFY"
  fi
}

for arg in "$@"; do
  if [ -d "$arg" ]; then
    for f in "$arg"/*; do
      if is_elf "$f"; then check "$f"; fi
    done
  elif is_elf "$arg"; then
    check "$arg"
  else
    echo "$arg: not an ELF file" >&2
    failed=1
  fi
done
exit $failed
