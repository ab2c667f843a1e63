#!/usr/bin/env bash
# Serves a folder over plain HTTP and HTTPS on 127.0.0.1 with lighttpd, for trying
# the HTTP backend by hand.
#
#   eval "$(tests/tools/http_fixture.sh start DIR)"   # sets HTTP_PORT HTTPS_PORT CA ACCESS_LOG
#   tests/tools/http_fixture.sh stop
#
# The TLS side uses a certificate for 127.0.0.1 and localhost signed by a test CA
# made afresh at every start; CA is that authority's certificate file. The server's
# files live in $HTTP_FIXTURE_STATE (default /tmp/telmora-http-fixture).
set -euo pipefail

state="${HTTP_FIXTURE_STATE:-/tmp/telmora-http-fixture}"

usage() {
  echo "usage: $0 start DIR | stop" >&2
  exit 2
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

stop_server() {
  if [[ -f "$state/lighttpd.pid" ]]; then
    local pid
    pid="$(cat "$state/lighttpd.pid")"
    if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$state/lighttpd.pid"
  fi
}

make_certificates() {
  local dir="$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Telmora test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

start_server() {
  local dir="$1"
  [[ -d "$dir" ]] || { echo "Not a directory: $dir" >&2; exit 1; }
  command -v lighttpd >/dev/null || { echo "lighttpd is not installed" >&2; exit 1; }
  stop_server
  mkdir -p "$state"
  make_certificates "$state"
  local root http_port https_port
  root="$(cd "$dir" && pwd)"
  http_port="$(free_port)"
  https_port="$(free_port)"
  : > "$state/access.log"
  cat > "$state/lighttpd.conf" <<CONF
server.modules = ("mod_openssl", "mod_accesslog", "mod_dirlisting")
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $http_port
server.pid-file = "$state/lighttpd.pid"
server.errorlog = "$state/error.log"
dir-listing.activate = "enable"
accesslog.filename = "$state/access.log"
accesslog.format = "%r %>s %b \"%{Range}i\""
\$SERVER["socket"] == "127.0.0.1:$https_port" {
  ssl.engine = "enable"
  ssl.pemfile = "$state/server.pem"
  ssl.privkey = "$state/server.key"
}
CONF
  lighttpd -f "$state/lighttpd.conf"
  for _ in $(seq 50); do
    if curl -s -o /dev/null "http://127.0.0.1:$http_port/" &&
       curl -s -o /dev/null --cacert "$state/ca.pem" "https://127.0.0.1:$https_port/"; then
      printf 'HTTP_PORT=%s\nHTTPS_PORT=%s\nCA=%s\nACCESS_LOG=%s\n' \
        "$http_port" "$https_port" "$state/ca.pem" "$state/access.log"
      return 0
    fi
    sleep 0.1
  done
  echo "lighttpd did not come up; see $state/error.log" >&2
  stop_server
  exit 1
}

case "${1:-}" in
  start) [[ $# -eq 2 ]] || usage; start_server "$2" ;;
  stop) [[ $# -eq 1 ]] || usage; stop_server ;;
  *) usage ;;
esac
