#!/usr/bin/env bash
# Runs a command beside the services the tests talk to: a system bus with an Avahi daemon that
# publishes on loopback only, and a private session bus with an unlocked Secret Service.
# Starts what is not already running. Runs side by side share the bus and the daemon: the last one
# to end stops what any of them started, so no run loses them while it still needs them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
shared=${TMPDIR:-/tmp}/vorne-test-services-$(id -u)
mkdir -p -m 0700 "$shared"
exec 8>"$shared/starting.lock" 9>"$shared/users.lock"

bus_has_owner() { # $1 = --system or --session, $2 = bus name
  dbus-send "$1" --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$2" 2>/dev/null | grep -q 'boolean true'
}

wait_for_name() { # $1 = --system or --session, $2 = bus name
  for _ in $(seq 100); do
    bus_has_owner "$1" "$2" && return 0
    sleep 0.1
  done
  echo "Palvelu $2 ei käynnistynyt." >&2
  return 1
}

start_system_bus() {
  dbus-send --system --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1 && return 0
  mkdir -p /run/dbus
  rm -f /run/dbus/pid
  : >"$shared/started" # whatever an earlier run noted is gone with the bus
  echo "bus $(dbus-daemon --system --fork --print-pid 8>&- 9>&-)" >>"$shared/started"
}

start_avahi() {
  bus_has_owner --system org.freedesktop.Avahi && return 0
  cat >"$work/avahi-daemon.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  avahi-daemon -f "$work/avahi-daemon.conf" --daemonize --no-drop-root --no-chroot 2>"$work/avahi.log" 8>&- 9>&-
  echo "avahi" >>"$shared/started"
  wait_for_name --system org.freedesktop.Avahi
}

stop_started() {
  [[ -f "$shared/started" ]] || return 0
  while read -r what pid; do
    case $what in
      avahi) avahi-daemon --kill 2>/dev/null || true ;;
      bus) kill "$pid" 2>/dev/null || true ;;
    esac
  done < <(tac "$shared/started")
  rm -f "$shared/started"
}

cleanup() {
  flock 8
  if flock -xn 9; then stop_started; fi
  rm -rf "$work"
}
trap cleanup EXIT

flock 8
flock -s 9
start_system_bus
start_avahi
flock -u 8
# The locks stay with this shell alone, so nothing the command leaves running can hold them.
dbus-run-session -- "$here/with-secret-service.sh" "$@" 8>&- 9>&-
