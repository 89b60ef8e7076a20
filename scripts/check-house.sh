#!/usr/bin/env bash
# House rules over the C++ sources git tracks (test code, fuzz targets and third_party aside):
#   (a) library code does not print: no std::cerr / std::cout, fprintf(stderr, fputs( or
#       fwrite( to the standard streams, printf( or fmt::print( outside cli/, webd/, bench/, the
#       desktop client's entry (gui/main/) and the hub program's main file;
#   (b) the environment is read (getenv, core::env::get / get_nonempty / is_set) only in a
#       layer's settings module (files named settings.* or config.*, or <name>_settings.* /
#       <name>_config.*), core's reader itself (core/env.*) and the programs' entry points
#       (cli/main.cpp, cli/entry.cpp, webd/main/, bench/);
#   (c) threads (std::thread, std::jthread, pthread_create, the runtime's NamedThread) start only
#       in runtime/, the QUIC engine's I/O thread (transport/quic/io_thread.*), the ICE agent's
#       loop (nat/ice_loop.*), the command line's worker thread (cli/entry.cpp) and bench/;
#   (d) time is read and timers are armed through the runtime's clock (runtime::now, wall_now,
#       unix_now, Timer, sleep_for, within): no <clock>::now(), asio steady/system timer,
#       std::time, clock_gettime or gettimeofday outside runtime/, transport/ and bench/;
#   (e) library code does not use the terminal in other ways either: no std::cin, no
#       std::print / std::println, no std::ostream& or std::istream& parameters (a caller's
#       stream to write to or read from) outside cli/, webd/, bench/ and the hub program's main
#       file; the engine reports numbers and events, and the front ends read and draw.
# Prints every breach as "file:line: (rule) text" and fails when there is one. A file granted an
# exception would stand in scripts/house-allow.txt, one "<rule letter> <path>" a line (none is).
set -euo pipefail
cd "$(dirname "$0")/.."

allow_file=scripts/house-allow.txt

# Code only: test folders, test-support libraries and fuzz targets are left out.
mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp' '*.cc' '*.c' '*.h' |
  grep -Ev '(^|/)(tests|testing|fuzz|third_party)/')

# rule, pattern (extended regex), paths where the rule does not apply (extended regex).
rules=(
  a
  'std::(cerr|cout)\b|\bfprintf\(\s*stderr|\bfputs\(.*\b(stderr|stdout)\b|\bfwrite\(.*\bstderr\b|(^|[^A-Za-z0-9_])printf\(|\bfmt::print\('
  '^(cli|webd|bench|gui/main)/|^signal-server/main(/|\.cpp$)'
  b
  '\b(secure_)?getenv\s*\(|\benv::(get|get_nonempty|is_set)\s*\('
  '(^|/|_)(settings|config)\.[a-z]+$|^core/env\.(cpp|hpp)$|^cli/(main|entry)\.cpp$|^webd/main/|^bench/'
  c
  'std::j?thread([^:A-Za-z0-9_]|$)|\bpthread_create\s*\(|\bNamedThread\b'
  '^runtime/|^transport/quic/io_thread\.(cpp|hpp)$|^nat/ice_loop\.(cpp|hpp)$|^cli/entry\.cpp$|^bench/'
  d
  '\b[A-Za-z_]*(clock|Clock|clock_type)::now\s*\(|\b(steady|system|high_resolution)_timer\b|\bstd::time\s*\(|(^|[^A-Za-z0-9_:.>])time\s*\(\s*(nullptr|NULL|0)\s*\)|\b(clock_gettime|gettimeofday)\s*\('
  '^(runtime|transport|bench)/'
  e
  'std::cin\b|\bstd::print(ln)?\s*\(|\bstd::(basic_)?(w?ostream|w?istream)(<[^>]*>)?\s*&'
  '^(cli|webd|bench)/|^signal-server/main(/|\.cpp$)'
)

breaches=0
for ((i = 0; i < ${#rules[@]}; i += 3)); do
  letter=${rules[i]} pattern=${rules[i + 1]} exempt=${rules[i + 2]}
  mapfile -t files < <(printf '%s\n' "${sources[@]}" | grep -Ev "$exempt" || true)
  ((${#files[@]})) || continue
  # file:line:text; lines that are only a comment, and files on the allowlist, do not count.
  n=$({ grep -nHE "$pattern" -- "${files[@]}" || true; } | awk -v rule="$letter" -v allow="$allow_file" '
    BEGIN {
      while ((getline entry < allow) > 0) {
        split(entry, f, " ")
        if (f[1] != "" && substr(f[1], 1, 1) != "#") allowed[f[1] " " f[2]] = 1
      }
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      text = substr(rest, length(line) + 2)
      if (text ~ /^[ \t]*(\/\/|\/\*|\*)/ || ((rule " " file) in allowed)) next
      sub(/^[ \t]+/, "", text)
      printf "%s:%s: (%s) %s\n", file, line, rule, text > "/dev/stderr"
      count++
    }
    END { print count + 0 }')
  breaches=$((breaches + n))
done

if ((breaches)); then
  echo "house rules: $breaches breach(es): (a) library code prints, (b) environment read outside a settings module, (c) thread started outside the runtime, (d) time read or timer armed outside the runtime's clock, (e) library code reads the terminal or takes a stream" >&2
  exit 1
fi
