#!/usr/bin/env bash
# Installs the Debian packages of the given lists (scripts/packages.txt when none is given) that are
# missing; does nothing when all are there.
#   scripts/lib/install-packages.sh [list ...]
set -euo pipefail
lists=("$@")
((${#lists[@]})) || lists=("$(dirname "${BASH_SOURCE[0]}")/../packages.txt")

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
if ! { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
       "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Pakettien asennus epäonnistui: ${missing[*]}" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
