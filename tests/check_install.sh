#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a host against it,
# once through the CMake package and once through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

mkdir -p "$work/host"
cp "$source_dir/examples/demo_host.cpp" "$source_dir/examples/example_host.h" "$work/host/"
cat > "$work/host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(installed_host CXX)
find_package(quib REQUIRED)
add_executable(host demo_host.cpp)
target_link_libraries(host PRIVATE quib::quib)
CMAKE
cmake -S "$work/host" -B "$work/host/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/host/build" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libquib.so' | head -n 1)")
LD_LIBRARY_PATH=$libdir "$work/host/build/host" | grep -q "API version: 1.2.5044.0 64b Debug Windows"

pcdir=$(dirname "$(find "$work/prefix" -name quib.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs quib)
# shellcheck disable=SC2086
c++ -std=c++17 "$work/host/demo_host.cpp" $flags -o "$work/host/pc_host"
LD_LIBRARY_PATH=$libdir "$work/host/pc_host" | grep -q "API version"
# As the guide says: with the library's directory as the run-time search
# path, the host runs without LD_LIBRARY_PATH.
rpath=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir quib)
# shellcheck disable=SC2086
c++ -std=c++17 "$work/host/demo_host.cpp" $flags -Wl,-rpath,"$rpath" -o "$work/host/rpath_host"
env -u LD_LIBRARY_PATH "$work/host/rpath_host" | grep -q "API version"

# The guide's own host, CMakeLists.txt and commands, word for word, with
# HOME in the scratch directory so that its "$HOME/opt/quib" is ours.
guide="$source_dir/docs/guide.md"
# The n-th fenced block after the first line that contains the marker.
block() {
  awk -v marker="$1" -v want="$2" '
    !found { if (index($0, marker)) found = 1; next }
    /^```/ { if (open) { open = 0; if (++n == want) exit } else open = 1; next }
    open && n + 1 == want { print }' "$guide"
}
export HOME="$work/home"
mkdir -p "$HOME"
cmake --install "$build_dir" --prefix "$HOME/opt/quib" >/dev/null
for route in cmake pkg-config; do
  dir="$work/guide-$route"
  mkdir -p "$dir"
  cmake -DGUIDE="$guide" -DOUT="$dir/subscribe.cpp" -P "$source_dir/examples/extract_guide_host.cmake"
  if [[ $route == cmake ]]; then
    block '**CMake.** Its `CMakeLists.txt`' 1 > "$dir/CMakeLists.txt"
    grep -q cmake_minimum_required "$dir/CMakeLists.txt"
    commands=$(block '**CMake.** Its `CMakeLists.txt`' 2)
  else
    commands=$(block '**pkg-config.**' 1)
  fi
  [[ -n $commands ]]
  (cd "$dir" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH bash -euo pipefail -c "$commands" >/dev/null) ||
    { echo "the guide's $route route did not build its host"; exit 1; }
done

# Both run against the test server (on an ephemeral port, not the guide's).
"$build_dir/tests/support/quib_test_server" --update-ms 50 > "$work/port" 2> "$work/server.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -n 1 "$work/port")
for route in cmake pkg-config; do
  (cd "$work/guide-$route" && env -u LD_LIBRARY_PATH ./subscribe "127.0.0.1:$port" > output 2>&1) ||
    { cat "$work/guide-$route/output"; echo "the guide's host built through $route failed"; exit 1; }
  grep -q "^update " "$work/guide-$route/output"
done
echo "installed package and pkg-config file both build a working host, the guide's too"
