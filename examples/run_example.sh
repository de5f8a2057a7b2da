#!/usr/bin/env bash
# Runs one example host against a fresh protocol test server on a loopback
# port and checks what it printed.
#   run_example.sh SERVER EXPECTED [--proxy TYPE] [--server-arg ARG]...
#                  [--exit STATUS] HOST [ARGS...]
# The server gets --update-ms 100 --ping-ms 500 and each --server-arg. The
# host gets 127.0.0.1:<port> first, then (with --proxy socks5) the proxy
# arguments of a microsocks started with a user and password, then ARGS.
# Passes when the host exits with STATUS (default 0), its output matches the
# extended regular expression EXPECTED, the server exits 0 when stopped and
# neither reports a sanitizer finding; 77 (skipped) when the proxy server is
# not installed.
set -euo pipefail
server=$1
expected=$2
shift 2
proxy=
server_args=()
want_status=0
while [[ ${1:-} == --* ]]; do
  case $1 in
    --proxy) proxy=$2 ;;
    --server-arg) server_args+=("$2") ;;
    --exit) want_status=$2 ;;
    *) echo "unknown option: $1"; exit 2 ;;
  esac
  shift 2
done
host=$1
shift

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 10 s for a condition.
await() {
  for _ in $(seq 1 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

"$server" --update-ms 100 --ping-ms 500 "${server_args[@]}" > "$work/port" 2> "$work/server.log" &
server_pid=$!
pids+=("$server_pid")
has_port() { [[ -s $work/port ]]; }
if ! await has_port; then
  echo "the test server did not start:"; cat "$work/server.log"; exit 1
fi
args=("127.0.0.1:$(head -n 1 "$work/port")")

if [[ $proxy == socks5 ]]; then
  if [[ ! -x /usr/bin/microsocks ]]; then
    echo "microsocks is not installed (scripts/setup --test installs it)"; exit 77
  fi
  # A loopback port free just now, for a proxy that cannot report its own.
  proxy_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  /usr/bin/microsocks -i 127.0.0.1 -p "$proxy_port" -u example-user -P example-secret > "$work/proxy.log" 2>&1 &
  pids+=($!)
  accepts() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$proxy_port" 2>/dev/null; }
  if ! await accepts; then
    echo "microsocks did not start:"; cat "$work/proxy.log"; exit 1
  fi
  args+=(socks5 127.0.0.1 "$proxy_port" example-user example-secret)
elif [[ -n $proxy ]]; then
  echo "unknown proxy: $proxy"; exit 2
fi

status=0
"$host" "${args[@]}" "$@" > "$work/output" 2>&1 || status=$?
cat "$work/output"

# The server's own verdict: it exits 0 on SIGTERM unless it saw a malformed
# client message (or a sanitizer stopped it).
kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
pids=("${pids[@]:1}")
failed=0
if [[ $server_status -ne 0 ]]; then
  echo "the test server exited with $server_status:"; cat "$work/server.log"; failed=1
fi
# A sanitizer that does not halt still prints its report.
findings='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:'
if grep -Eq "$findings" "$work/server.log"; then
  echo "the test server reported a sanitizer finding:"; cat "$work/server.log"; failed=1
fi
if grep -Eq "$findings" "$work/output"; then
  echo "$(basename "$host") reported a sanitizer finding"; failed=1
fi
if [[ $status -ne $want_status ]]; then
  echo "$(basename "$host") exited with $status, not $want_status"; failed=1
fi
if ! grep -Eq -- "$expected" "$work/output"; then
  echo "$(basename "$host"): no line matches: $expected"; failed=1
fi
exit $failed
