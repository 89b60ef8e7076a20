#!/usr/bin/env bash
# Names the frames of the stacks that libnilvo_call_counts.so appended to a counts file
# (bench/support/call_counts.c), most frequent first: one block per stack, its hits and one
# function per line, the frames of the counter, libc's malloc and operator new left out.
#
#   bench/support/count_stacks.sh <counts file> [alloc|throw, default alloc] [stacks, default 20]
set -euo pipefail
file="$1"
kind="${2:-alloc}"
most="${3:-20}"
command -v addr2line >/dev/null || { echo "missing addr2line (binutils)" >&2; exit 1; }
grep "^$kind-stack " "$file" | head -n "$most" | while read -r _ hits frames; do
  echo "${hits}"
  for f in $frames; do
    module="${f%+0x*}"
    offset="0x${f##*+0x}"
    case "$module" in
      *call_counts*|*/libc.so*) continue ;;
    esac
    name="$(addr2line -f -C -e "$module" "$offset" 2>/dev/null | head -n1)"
    case "$name" in
      "operator new"*|malloc|\?\?) continue ;;
    esac
    echo "    ${name:0:160}"
  done
done
