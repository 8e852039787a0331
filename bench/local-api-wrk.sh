#!/usr/bin/env bash
# Requests per second of the local API under wrk over loopback, with nginx serving a small static
# JSON file (keep-alive off) in the same run as the reference for one-request-per-connection HTTP.
#   bench/local-api-wrk.sh [seconds per run, default 10]
# WORKER_THREADS (default 4) sizes the server's worker pool.
# Both servers close every connection after its reply, so wrk opens a new one per request. Sixteen
# connections stay below the local API's cap of 32.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
duration=${1:-10}
worker_threads=${WORKER_THREADS:-4}
threads=2
connections=16

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx-light)
if ((${#missing[@]})); then
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/lib/install-packages.sh
cmake --preset release -DVORNE_BUILD_BENCH=ON >/dev/null
cmake --build build/release --target local_api_server -j4 >/dev/null

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The local API over a store of 20 packages; its standard input is a pipe kept open until the end.
mkfifo "$work/stdin"
build/release/bench/local_api_server "$work/store" 0 20 "$worker_threads" <"$work/stdin" >"$work/server.out" &
server_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 100); do
  grep -q '^ready ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
api_port=$(awk '/^ready /{print $2}' "$work/server.out")
[[ -n $api_port ]] || { echo "the local API did not start" >&2; exit 1; }

# nginx on a free loopback port with a file the size of a "/health" answer.
nginx_port=""
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 4<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then nginx_port=$candidate; break; fi
done
[[ -n $nginx_port ]] || { echo "no free port for nginx" >&2; exit 1; }
mkdir -p "$work/nginx/html" "$work/nginx/logs"
curl --silent --noproxy '*' "http://127.0.0.1:$api_port/health" >"$work/nginx/html/health.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    default_type application/json;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  curl --silent --noproxy '*' --fail "http://127.0.0.1:$nginx_port/health.json" >/dev/null && break
  sleep 0.1
done

rate() {
  wrk -t"$threads" -c"$connections" -d"${duration}s" "$1" | awk '/^Requests\/sec:/{print $2}'
}
health=$(rate "http://127.0.0.1:$api_port/health")
packages=$(rate "http://127.0.0.1:$api_port/v1/show-packages")
reference=$(rate "http://127.0.0.1:$nginx_port/health.json")

awk -v h="$health" -v p="$packages" -v r="$reference" -v run="$threads threads, $connections connections, ${duration}s, $worker_threads workers" 'BEGIN {
  printf "%-44s %12s %9s\n", "wrk, " run, "requests/s", "of nginx"
  printf "%-44s %12.0f %8.1f%%\n", "local API GET /health, no target", h, 100 * h / r
  printf "%-44s %12.0f %8.1f%%\n", "local API GET /v1/show-packages, 20 stored", p, 100 * p / r
  printf "%-44s %12.0f %9s\n", "nginx static JSON, keep-alive off", r, "100%"
}'
