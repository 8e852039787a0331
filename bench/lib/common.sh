# Shell helpers of the benchmark scripts; each script sources this file.

# Builds the targets in the build folder, printing the build's output only when it fails.
#   build_quietly BUILD-FOLDER JOBS TARGET...
build_quietly() {
  local build=$1 jobs=$2 log
  shift 2
  log=$(mktemp)
  if ! cmake --build "$build" --target "$@" -- -j"$jobs" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# Points HOME and the XDG folders into the folder and makes them there, so that the product's store,
# defaults and caches start empty, and a running instance of the user's own does not take the run for
# a second start.
#   use_home FOLDER
use_home() {
  export HOME=$1 XDG_DATA_HOME=$1/.local/share XDG_CONFIG_HOME=$1/.config \
    XDG_CACHE_HOME=$1/.cache XDG_STATE_HOME=$1/.local/state XDG_RUNTIME_DIR=$1/run
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
}

# Waits up to a minute for the link host running as PID to write its pairing code into its output
# file, and prints the code. Fails, showing what the host wrote, when the host ends or reports that
# its link failed first.
#   pairing_code_of PID OUTPUT-FILE [ERROR-FILE]
pairing_code_of() {
  local product=$1 out=$2 code=""
  for _ in $(seq 600); do
    code=$(awk '/^pairing-code /{print $2}' "$out")
    [[ -n $code ]] && break
    if grep -q '^link-failed' "$out" || ! kill -0 "$product" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [[ -z $code ]]; then
    echo "the product did not start its LAN link:" >&2
    cat "$out" "${3:-/dev/null}" >&2
    return 1
  fi
  echo "$code"
}
