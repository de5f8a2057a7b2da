#!/usr/bin/env bash
# Fails when the shared library exports anything outside the public namespace.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt)
bad=$(printf '%s\n' "$symbols" | grep -v -E '^(typeinfo for |typeinfo name for |vtable for )?zorv::quib::client::' | grep -v -E '^$' || true)
if [[ -n $bad ]]; then
  echo "unexpected exported symbols:"
  printf '%s\n' "$bad"
  exit 1
fi
internal=$(printf '%s\n' "$symbols" | grep -E '_impl\b|buffer_pool|message_buffer|critical_section|win32_event' || true)
if [[ -n $internal ]]; then
  echo "internal classes exported:"
  printf '%s\n' "$internal"
  exit 1
fi
count=$(printf '%s\n' "$symbols" | grep -c . || true)
echo "exported symbols: $count, all public"
