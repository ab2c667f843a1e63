#!/usr/bin/env bash
# A whole processing job on this machine, without the cloud:
#   tools/local-demo.sh [--gui] [--fresh] [DIR]
#   tools/local-demo.sh --explorer [DIR]
# Installs and builds the programs and the demo's tools, then in DIR (default: the demo
# folder under the user's data directory, kept between runs) with its own share directory
# (TELMORA_SHARE=DIR/share): writes a synthetic recording (three raw files, reused while
# they are there), serves it with nginx on a free 127.0.0.1 port (stopped on exit), lists
# it in the share's archive file list, writes a local-only configuration whose one local
# backend is DIR/data, and runs the job. The last line names the collection and its
# public folder. A second run reuses the downloads and goes on with an unfinished job.
# With --gui the job runs in the engine's window instead: the set-up is the same, and
# the user picks the files and starts the job there; nginx serves until the window closes.
# --fresh starts the job anew (the folder's data and share are removed, the recording kept).
# --explorer opens the explorer on the demo's share directory.
# The demo works only in a folder it made: a new or empty DIR gets the mark file
# .telmora-demo, and a DIR that holds anything else and no mark is refused, so nothing of
# the user's is ever removed or overwritten.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

default_dir="${XDG_DATA_HOME:-$HOME/.local/share}/telmora-demo"

usage() {
  cat <<TEXT
usage: tools/local-demo.sh [--gui] [--fresh] [DIR]
       tools/local-demo.sh --explorer [DIR]
Runs a whole processing job on this machine, without the cloud: writes a synthetic
recording, serves it on 127.0.0.1 and processes it into a collection in DIR/data/public,
with the demo's own share directory DIR/share. A second run reuses the recording and the
downloads and goes on with an unfinished job.
  --gui           run the job in the engine's window (pick the files and start it there)
  --fresh         start the job anew: remove the folder's data and share, keep the recording
  --explorer      open the explorer on the demo's collection (DIR/share, no login)
  DIR             the demo folder (default: ${default_dir}); a new or empty folder,
                  or one the demo made: a folder of other files is refused
  -h, --help      show this help
TEXT
}

mark_name=".telmora-demo"
# What the demo makes in its folder; an earlier demo left these without a mark.
demo_entries=(www nginx data share run_job.log "$mark_name")

# True when DIR carries the mark, or is a demo folder made before the mark: one that holds
# only the demo's entries, its recording's note among them.
made_by_demo() {
  local entry
  [[ -f "$dir/$mark_name" && ! -L "$dir/$mark_name" ]] && return 0
  [[ -f "$dir/www/made-with.txt" ]] || return 1
  for entry in "$dir"/* "$dir"/.[!.]* "$dir"/..?*; do
    [[ -e "$entry" || -L "$entry" ]] || continue
    [[ " ${demo_entries[*]} " == *" $(basename "$entry") "* ]] || return 1
  done
}

# Makes sure DIR is the demo's own folder before anything in it is written or removed: a
# folder that does not exist yet, an empty one or one the demo made gets the mark; any other
# is refused with exit 2.
claim_folder() {
  if [[ -e "$dir" || -L "$dir" ]] && ! { [[ -d "$dir" && -z "$(ls -A "$dir")" ]] || made_by_demo; }; then
    cat >&2 <<TEXT
$dir is not a demo folder: it holds files the demo did not make and no $mark_name,
so the demo leaves it alone. Choose a new or empty folder, or leave DIR out to use
$default_dir.
TEXT
    exit 2
  fi
  mkdir -p "$dir"
  rm -f "$dir/$mark_name"
  echo "Made by tools/local-demo.sh, which removes and rewrites what is in this folder." > "$dir/$mark_name"
}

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

# The recording: 4 channels of 3 MHz, 8-bit, 6.3 s in three files of 96 MiB. A carrier
# drifts from 1.5 to 10.5 MHz above the band's lower edge across the three files, three
# broadband bursts stand out, and the noise has a receiver's band shape.
raw_options=(--files 3 --mib 96 --channels 4 --ntime 131072 --no-tone --band-shape
  --drift-from-mhz 1.5 --drift-to-mhz 10.5 --bursts 1.2:0.02,3.1:0.03,4.9:0.015)
make_raw_files() {
  local made="$dir/www/made-with.txt"
  mkdir -p "$dir/www"
  if [[ -f "$made" && "$(cat "$made")" == "${raw_options[*]}" ]]; then
    echo "Reusing the recording in $dir/www"
    return
  fi
  rm -f "$made" "$dir"/www/*.raw
  "$repo/build/bench/make_synthetic_guppi" --out "$dir/www/blc00_guppi_60000_43200_DEMO_0001" "${raw_options[@]}"
  echo "${raw_options[*]}" > "$made"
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

# The share's configuration: local resources only, DIR/data the one local backend, raw
# data (IQ) processed by default. A local-only collection has no central hash, so no
# local backend checks hashes: the explorer then needs no login to the public backend.
write_configuration() {
  mkdir -p "$TELMORA_SHARE"
  "$repo/build/tests/tools/run_job" --data "$dir/data" --configure-only
  python3 - "$TELMORA_SHARE/telmora_config.yml" "$dir/data" <<'PY'
import sys, yaml
path, data = sys.argv[1], sys.argv[2]
with open(path) as f:
    config = yaml.safe_load(f)
server = config["server"]
server["telmora_public"]["local"] = "require"
server["engine"]["iq_default"] = True
server["local_backends"] = [b for b in server["local_backends"] if b["data_directory"] == data]
for backend in server["local_backends"]:
    backend["name"] = "demo"
    backend["check_data_hash"] = False
server["current_local_backend"] = 0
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
  echo "Collection $id is in $dir/data/public. To explore it: $(explorer_command)"
}

# The engine's window on the demo's configuration; once it closes, says how to go on.
run_demo_window() {
  cat <<TEXT
In the "Telmora Engine" window: accept the agreement, press OK, choose the object DEMO,
press "Add" on its three files in the table below the plot (or Ctrl+click them in the plot; they
turn green), set Frequency Resolution (Hz) to 3000 and press "Start Download & Process". The
Status column runs from Download to Finalize and ends with "Job complete!". Then close the window.
TEXT
  "$repo/build/telmora_engine"
  if compgen -G "$dir/data/public/*.tmc" >/dev/null; then
    echo "The collection is in $dir/data/public. To explore it:"
    echo "  $(explorer_command)"
  else
    echo "No finished collection in $dir/data/public yet; ./run.sh goes on with the job."
  fi
}

explorer_command() {
  local command="tools/local-demo.sh --explorer"
  [[ "$dir" != "$default_dir" ]] && command+=" $(printf '%q' "$dir")"
  echo "$command"
}

# The explorer on the demo's share directory.
run_explorer() {
  if ! made_by_demo || [[ ! -f "$dir/share/telmora_config.yml" ]]; then
    echo "No demo in $dir: run ./run.sh (or tools/local-demo.sh $dir) first" >&2
    exit 1
  fi
  TELMORA_SHARE="$dir/share" exec "$repo/build/telmora_explorer"
}

# Removes what a run made, keeping the recording.
start_afresh() {
  rm -rf "$dir/data" "$dir/share" "$dir/nginx" "$dir/run_job.log"
}

main() {
  local gui=false fresh=false explorer=false
  while (($#)); do
    case "$1" in
      --gui) gui=true ;;
      --fresh) fresh=true ;;
      --explorer) explorer=true ;;
      -h | --help) usage; exit 0 ;;
      -*) echo "Unknown option $1" >&2; usage >&2; exit 2 ;;
      *) break ;;
    esac
    shift
  done
  (($# > 1)) && { echo "One demo folder at most: $*" >&2; usage >&2; exit 2; }
  dir="${1:-$default_dir}"
  if $explorer; then
    scripts/install_deps.sh --programs
    scripts/build.sh telmora_explorer
    dir="$(cd "$dir" 2>/dev/null && pwd || echo "$dir")"
    run_explorer
  fi
  claim_folder
  dir="$(cd "$dir" && pwd)"
  scripts/install_deps.sh --programs
  scripts/build.sh telmora_engine telmora_explorer make_synthetic_guppi run_job make_oda_list
  $fresh && start_afresh
  export TELMORA_SHARE="$dir/share"
  mkdir -p "$TELMORA_SHARE"
  make_raw_files
  serve_raw_files
  write_file_list
  write_configuration
  if $gui; then
    run_demo_window
  else
    run_demo_job
  fi
}

main "$@"
