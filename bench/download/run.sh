#!/usr/bin/env bash
# Download benchmark: generated builds (500, 2,000 and 8,000 files; BENCH_SIZES) served by nginx
# on loopback. Interleaved run by run (BENCH_RUNS, at least 5), with `sync` before each cold run:
#   cold verified install: download_build_v2 through a new command shell into an empty blob cache,
#     beside reading the same bytes with `curl --parallel` into /dev/null plus hashing them with
#     `openssl dgst -sha256` on every core;
#   the placement a cold launch makes of the blobs it has just fetched, timed inside the process
#     (bench-install fetched), beside `cp -al` of a blob tree that curl has just fetched;
#   peak resident memory of each cold install from /usr/bin/time -v.
# `taskset -c 0-2` in front measures 3 processors (bench/run.sh runs both).
# Figures come from the release build. Work files: build/bench-download; the generated builds are
# shared with the install benchmark in build/bench-data (BENCH_DATA).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${BENCH_WORK:-$root/build/bench-download}
runs=${BENCH_RUNS:-5}
sizes=${BENCH_SIZES:-"500 2000 8000"}
mkdir -p "$work"

nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$nginx" curl openssl xargs /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh bench installs it)" >&2; exit 1; }
done

echo "== building (release preset)" >&2
launcher_flag=()
command -v ccache >/dev/null && launcher_flag=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset release "${launcher_flag[@]}" -S "$root" >/dev/null
cmake --build "$root/build/release" -j4 --target command-shell bench-install >/dev/null
shell="$root/build/release/bin/command-shell"
bench_install="$root/build/release/bin/bench-install"

nginx_pid=""
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true; }
trap cleanup EXIT

for n in $sizes; do
  data="${BENCH_DATA:-$root/build/bench-data}/build-$n"
  echo "== build of $n files" >&2
  python3 "$here/gen_build.py" "$data" "$n"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  conf="$work/nginx-$n"
  mkdir -p "$conf"
  cat > "$conf/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 4;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $conf/body;
  proxy_temp_path $conf/proxy;
  fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi;
  scgi_temp_path $conf/scgi;
  types { application/octet-stream blob; }
  server {
    listen 127.0.0.1:$port;
    root $data;
  }
}
CONF
  "$nginx" -c "$conf/nginx.conf" -p "$conf" &
  nginx_pid=$!
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  python3 "$here/measure.py" --shell "$shell" --bench_install "$bench_install" --data "$data" --origin "http://127.0.0.1:$port" \
    --work "$work/run-$n" --runs "$runs"
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
