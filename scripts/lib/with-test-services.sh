#!/usr/bin/env bash
# Runs a command beside the services the tests talk to: a system bus with an Avahi daemon that
# publishes on loopback only, and a private session bus with an unlocked Secret Service.
# Starts only what is not already running, and stops only what it started.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
started_bus=""
started_avahi=""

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
  started_bus=$(dbus-daemon --system --fork --print-pid)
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
  avahi-daemon -f "$work/avahi-daemon.conf" --daemonize --no-drop-root --no-chroot 2>"$work/avahi.log"
  started_avahi=yes
  wait_for_name --system org.freedesktop.Avahi
}

cleanup() {
  [[ -n "$started_avahi" ]] && avahi-daemon --kill 2>/dev/null || true
  [[ -n "$started_bus" ]] && kill "$started_bus" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_system_bus
start_avahi
dbus-run-session -- "$here/with-secret-service.sh" "$@"
