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
echo "installed package and pkg-config file both build a working host"
