#!/usr/bin/env bash
# Installs the Debian packages of the given lists (scripts/packages.txt when none is given) that are
# missing; does nothing when all are there. While another installation holds the package manager's
# locks (fresh machines often run one right after boot) it waits for them, at most
# VORNE_PACKAGE_LOCK_WAIT seconds in all (300 unless set), and says once that it waits.
#   scripts/lib/install-packages.sh [LIST ...]
set -euo pipefail
lists=("$@")
((${#lists[@]})) || lists=("$(dirname "${BASH_SOURCE[0]}")/../packages.txt")
lock_wait=${VORNE_PACKAGE_LOCK_WAIT:-300}
[[ $lock_wait =~ ^[0-9]+$ ]] || { echo "VORNE_PACKAGE_LOCK_WAIT on sekunteja kokonaislukuna, ei \"$lock_wait\"." >&2; exit 2; }

missing=()
for list in "${lists[@]}"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == installed ]] || missing+=("$pkg")
  done < "$list"
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
log=$(mktemp)
try=$(mktemp)
trap 'rm -f "$log" "$try"' EXIT
waited=0
told=
lock_timed_out=

if ((lock_wait % 60 == 0)); then wait_text="$((lock_wait / 60)) min"; else wait_text="$lock_wait s"; fi

# apt-get's own messages untranslated, so that a held lock can be told from other failures.
apt_get() {
  "${sudo[@]}" env LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive apt-get "$@"
}

tell_waiting() {
  [[ -n $told ]] && return
  told=1
  local holder
  holder=$(sed -n 's/^E: Could not get lock .*It is held by process \([0-9]*\) (\(.*\))$/ (\2, prosessi \1)/p' "$try" | head -n 1)
  echo "Toinen ohjelma asentaa paketteja${holder}: odotetaan paketinhallinnan lukkoa enintään ${wait_text}." >&2
}

# One apt-get command, tried again every second while a lock it needs is held. apt's own lock
# time-out (DPkg::Lock::Timeout) covers the dpkg lock but not the lists lock of `update`, and apt-get
# takes its locks before it changes anything, so a try that failed on a lock has done nothing.
apt_get_waiting() {
  while :; do
    if apt_get "$@" >"$try" 2>&1; then
      cat "$try" >>"$log"
      return 0
    fi
    if ! grep -q '^E: Could not get lock ' "$try"; then
      cat "$try" >>"$log"
      return 1
    fi
    if ((waited >= lock_wait)); then
      cat "$try" >>"$log"
      lock_timed_out=1
      return 1
    fi
    tell_waiting
    sleep 1
    waited=$((waited + 1))
  done
}

if ! { apt_get_waiting update -qq && apt_get_waiting install -y -qq --no-install-recommends "${missing[@]}"; }; then
  cat "$log" >&2
  if [[ -n $lock_timed_out ]]; then
    echo "Paketinhallinnan lukko ei vapautunut ${wait_text} kuluessa, joten paketteja ei asennettu: ${missing[*]}" >&2
  else
    echo "Pakettien asennus epäonnistui: ${missing[*]}" >&2
  fi
  exit 1
fi
