#!/usr/bin/env bash
# Inside a private session bus: starts an unlocked Secret Service with its own home, then runs the command.
set -euo pipefail
keyring_home=$(mktemp -d)
mkdir -p "$keyring_home/home" "$keyring_home/run"
chmod 0700 "$keyring_home/run"
unset DISPLAY

HOME="$keyring_home/home" XDG_RUNTIME_DIR="$keyring_home/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets <<<"vorne-test" >/dev/null 2>&1 &
keyring=$!
trap 'kill $keyring 2>/dev/null || true; wait $keyring 2>/dev/null || true; rm -rf "$keyring_home"' EXIT

for _ in $(seq 100); do
  dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
"$@"
