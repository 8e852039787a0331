#!/usr/bin/env bash
# The package installation waits while another installation holds the package manager's locks, says
# so once, and gives up after its time limit. apt-get runs against a private root (APT_CONFIG) with
# no package sources, so the system's own locks and packages are never touched; a package that
# does not exist shows that the installation went on past the locks.
#   install-packages-test.sh INSTALL_PACKAGES HOLD_FILE_LOCK
set -euo pipefail
install_packages=$1
hold_file_lock=$2

# Without root the script goes through sudo, which drops APT_CONFIG.
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root" >&2
  exit 77
fi

work=$(mktemp -d)
holders=()
cleanup() {
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
n=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

# A fresh private apt root per case.
make_root() {
  root=$work/$1
  mkdir -p "$root/lists/partial" "$root/dpkg" "$root/cache/archives/partial"
  : >"$root/dpkg/status"
  : >"$root/sources.list"
  cat >"$root/apt.conf" <<EOF
Dir::State::Lists "$root/lists";
Dir::State::status "$root/dpkg/status";
Dir::Cache "$root/cache";
Dir::Etc::sourcelist "$root/sources.list";
Dir::Etc::sourceparts "$root/no-sources.d";
EOF
  echo vorne-test-no-such-package >"$root/packages.txt"
}

# Locks each FILE:SECONDS pair's file (relative to the root) for that long; returns once all are held.
hold_locks() {
  local spec file seconds ready
  for spec in "$@"; do
    file=$root/${spec%%:*}
    seconds=${spec##*:}
    ready=$work/ready.$RANDOM
    mkfifo "$ready"
    "$hold_file_lock" "$file" "$seconds" >"$ready" &
    holders+=($!)
    read -r _ <"$ready"
    rm -f "$ready"
  done
}

# name | locks held (file:seconds, space-separated) | the script's lock wait (s) | "waits" or "gives up"
cases=(
  "lists lock of update|lists/lock:2|60|waits"
  "dpkg frontend lock of install|dpkg/lock-frontend:2|60|waits"
  "both commands wait, one notice|lists/lock:1 dpkg/lock-frontend:3|60|waits"
  "lock held past the limit|dpkg/lock-frontend:30|2|gives up"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r case_name locks limit outcome <<<"$entry"
  make_root "case$((++n))"
  read -ra lock_specs <<<"$locks"
  hold_locks "${lock_specs[@]}"

  started=$SECONDS
  status=0
  output=$(APT_CONFIG=$root/apt.conf VORNE_PACKAGE_LOCK_WAIT=$limit "$install_packages" "$root/packages.txt" 2>&1) ||
    status=$?
  elapsed=$((SECONDS - started))

  notices=$(grep -c 'odotetaan paketinhallinnan lukkoa' <<<"$output" || true)
  [[ $notices -eq 1 ]] || fail "expected one waiting notice, got $notices"
  [[ $status -eq 1 ]] || fail "expected exit status 1, got $status"
  case $outcome in
  waits)
    grep -q 'Unable to locate package vorne-test-no-such-package' <<<"$output" ||
      fail "the installation did not go on past the locks"
    grep -q '^Pakettien asennus epäonnistui: vorne-test-no-such-package$' <<<"$output" ||
      fail "no failure message naming the package"
    ;;
  "gives up")
    grep -q "^Paketinhallinnan lukko ei vapautunut $limit s kuluessa" <<<"$output" ||
      fail "no message that the lock stayed held"
    ((elapsed < 20)) || fail "gave up only after $elapsed s"
    ;;
  esac
  ((failures == 0)) || { printf '%s\n' "$output" >&2; exit 1; }
done
echo "all cases passed"
