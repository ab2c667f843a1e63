#!/usr/bin/env bash
# A whole processing job on this machine, without the cloud:
#   tools/local-demo.sh [DIR]
# Installs and builds as run.sh does, then in DIR (default: a new temporary folder) with
# its own share directory (TELMORA_SHARE=DIR/share): writes two synthetic raw files, serves
# them with nginx on a free 127.0.0.1 port (stopped on exit), lists them in the share's
# archive file list, writes a local-only configuration whose active local backend is
# DIR/data, and runs the job. The last line names the collection and its public folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

nginx_pid=""
stop_nginx() {
  if [[ -n "$nginx_pid" ]] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}
trap stop_nginx EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Two consecutive files of one object: 16 channels of 3 MHz, 2 MiB each.
make_raw_files() {
  mkdir -p "$dir/www"
  "$repo/build/bench/make_synthetic_guppi" --out "$dir/www/blc00_guppi_60000_43200_DEMO_0001" --files 2 \
    --mib 2 --channels 16 --ntime 16384
}

# nginx serving DIR/www at http://127.0.0.1:$port/files/; sets nginx_pid and base_url.
serve_raw_files() {
  local port root user=""
  port="$(free_port)"
  root="$dir/nginx"
  mkdir -p "$root/tmp"
  [[ "$(id -u)" == 0 ]] && user="user root;"
  cat > "$root/nginx.conf" <<CONF
$user
worker_processes 1;
error_log $root/error.log;
pid $root/nginx.pid;
events { worker_connections 64; }
http {
  access_log $root/access.log;
  client_body_temp_path $root/tmp/body;
  proxy_temp_path $root/tmp/proxy;
  fastcgi_temp_path $root/tmp/fastcgi;
  uwsgi_temp_path $root/tmp/uwsgi;
  scgi_temp_path $root/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    location /files/ { alias $dir/www/; }
  }
}
CONF
  /usr/sbin/nginx -p "$root/" -e "$root/error.log" -c "$root/nginx.conf" -g "daemon off;" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/files/" && break
    kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start (see $root/error.log)" >&2; exit 1; }
    sleep 0.1
  done
  base_url="http://127.0.0.1:$port/files"
}

# The share's configuration: local resources only, DIR/data as the active local backend.
# A local-only collection has no central hash, so the viewer reads it only with the data
# hash check off.
write_configuration() {
  mkdir -p "$TELMORA_SHARE"
  "$repo/build/tests/tools/run_job" --data "$dir/data" --configure-only
  python3 - "$TELMORA_SHARE/telmora_config.yml" "$dir/data" <<'PY'
import sys, yaml
path, data = sys.argv[1], sys.argv[2]
with open(path) as f:
    config = yaml.safe_load(f)
config["server"]["telmora_public"]["local"] = "require"
for backend in config["server"]["local_backends"]:
    if backend["data_directory"] == data:
        backend["check_data_hash"] = False
with open(path + ".tmp", "w") as f:
    yaml.safe_dump(config, f, sort_keys=False)
PY
  mv "$TELMORA_SHARE/telmora_config.yml.tmp" "$TELMORA_SHARE/telmora_config.yml"
}

# Lists the served files in the share's archive file list.
write_file_list() {
  "$repo/build/tests/tools/make_oda_list" --base-url "$base_url" --object DEMO \
    --out "$TELMORA_SHARE/oda_files_valid.fb" "$dir"/www/*.raw
}

# The job itself; prints its log and ends with the collection's line.
run_demo_job() {
  local last id
  "$repo/build/tests/tools/run_job" --data "$dir/data" --bin-hz 3000 | tee "$dir/run_job.log"
  last="$(tail -n 1 "$dir/run_job.log")"
  if [[ "$last" != COMPLETED:* ]]; then
    echo "The job did not complete: $last" >&2
    exit 1
  fi
  id="$(sed -n 's/^COMPLETED: collection \([0-9a-f]*\) in .*/\1/p' <<< "$last")"
  echo "Collection $id is in $dir/data/public"
}

main() {
  scripts/install_deps.sh
  scripts/build.sh
  if [[ $# -gt 0 ]]; then
    dir="$1"
    mkdir -p "$dir"
  else
    dir="$(mktemp -d "${TMPDIR:-/tmp}/telmora-demo.XXXXXX")"
  fi
  dir="$(cd "$dir" && pwd)"
  export TELMORA_SHARE="$dir/share"
  mkdir -p "$TELMORA_SHARE"
  make_raw_files
  serve_raw_files
  write_file_list
  write_configuration
  run_demo_job
}

main "$@"
