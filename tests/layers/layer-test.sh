#!/usr/bin/env bash
# Builds each probe and checks its outcome: a refused header must fail as not found (any other
# failure is no proof of the rule), an allowed one must build.
#   layer-test.sh CMAKE BUILD_DIR PROBE:OUTCOME:HEADER ...
set -uo pipefail
cmake=$1
build=$2
shift 2

failures=0
for probe in "$@"; do
  IFS=: read -r target outcome header <<<"$probe"
  output=$("$cmake" --build "$build" --target "$target" 2>&1)
  built=$?
  escaped=${header//./\\.}
  if [[ $outcome == refused ]]; then
    if ((built == 0)); then
      echo "FAIL: $target included $header, which its library must not see"
      failures=$((failures + 1))
    elif ! grep -Eq "$escaped('? file not found|: No such file)" <<<"$output"; then
      echo "FAIL: $target failed for another reason than $header being out of reach:"
      echo "$output"
      failures=$((failures + 1))
    fi
  elif ((built != 0)); then
    echo "FAIL: $target could not include $header:"
    echo "$output"
    failures=$((failures + 1))
  fi
done
echo "$# probes, $failures failed"
((failures == 0))
