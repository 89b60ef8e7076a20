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
#       file; the engine reports numbers and events, and the front ends read and draw;
#   (f) includes run one way between rooms (the include table below): the front ends (cli/, webd/,
#       gui/) over the engine, the engine over no front end and no front end over another; inside
#       gui/ the toolkit, the shell (gui/app/), the session runner (gui/transfer/), the pages
#       (gui/views/<page>/) and the program (gui/main/) each over the ones before it only, and no
#       page over a sibling page (what two pages share moves down); gui/'s own files (the
#       desktop's settings) sit below its rooms but the toolkit. bench/ stands outside the table.
#       Before it checks the tree the script checks the table itself on planted includes, so a
#       table that lets a page include its sibling fails the run;
#   (g) the desktop client's text fields are the toolkit's (gui/toolkit/text_field.hpp, which
#       gives back every character it was given): no ImGui::InputText* outside gui/toolkit/.
# Prints every breach as "file:line: (rule) text" (an include's as "file: (f) file includes path
# (room over room)") and fails when there is one. A file granted an
# exception would stand in scripts/house-allow.txt, one "<rule letter> <path>" a line.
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
  g
  '\bImGui::InputText(WithHint|Multiline)?\s*\('
  '^gui/toolkit/'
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

# (f) The include table. A file's room: gui/views/<page> for a page, gui/<folder> (or gui for
# gui/'s own files) inside the desktop client, cli, webd or bench (in no row), and "engine" for
# every other folder.
# Each row: the including room, the rooms it must not include (extended regexes over rooms); an
# include within its own room never counts.
include_table=(
  '^engine$' '^(cli|webd|gui)(/|$)'
  '^cli$' '^(webd|gui)(/|$)'
  '^webd$' '^(cli|gui)(/|$)'
  '^gui(/|$)' '^(cli|webd)$'
  '^gui$' '^gui/'
  '^gui/toolkit$' '^gui(/|$)'
  '^gui/app$' '^gui/(transfer|views|main)(/|$)'
  '^gui/transfer$' '^gui/(views|main)(/|$)'
  '^gui/views/' '^gui/(views|main)(/|$)'
)
# Reads "file<TAB>included path" lines; prints each breach and, last, their count.
include_breaches() {
  awk -F '\t' -v allow="$allow_file" -v table="$(printf '%s\n' "${include_table[@]}")" '
    function room(path,   n, part) {
      n = split(path, part, "/")
      if (part[1] == "gui") {
        if (n == 1 || (n == 2 && part[2] ~ /\./)) return "gui"
        if (part[2] == "views" && n >= 4) return "gui/views/" part[3]
        return "gui/" part[2]
      }
      if (n > 1 && (part[1] == "cli" || part[1] == "webd" || part[1] == "bench")) return part[1]
      return "engine"
    }
    BEGIN {
      rows = split(table, cell, "\n")
      for (i = 1; i + 1 <= rows; i += 2) { from[++nrules] = cell[i]; to[nrules] = cell[i + 1] }
      while ((getline entry < allow) > 0) {
        split(entry, f, " ")
        if (f[1] != "" && substr(f[1], 1, 1) != "#") allowed[f[1] " " f[2]] = 1
      }
    }
    {
      a = room($1); b = room($2)
      if (a == b || ("f " $1) in allowed) next
      for (r = 1; r <= nrules; r++) {
        if (a ~ from[r] && b ~ to[r]) {
          printf "%s: (f) %s includes %s (%s over %s)\n", $1, $1, $2, a, b > "/dev/stderr"
          count++
          break
        }
      }
    }
    END { print count + 0 }'
}

# The table's own check: planted includes it must refuse, and ones it must let through.
planted_bad=(
  $'gui/views/tags/send_files.cpp\tgui/views/transfer/picker.hpp'
  $'gui/views/speedtest/run_view.cpp\tgui/views/settings/controls.hpp'
  $'gui/app/layout.cpp\tgui/views/settings/settings_page.hpp'
  $'gui/toolkit/widgets.cpp\tgui/app/record.hpp'
  $'cli/main.cpp\twebd/shell/options.hpp'
  $'webd/main/main.cpp\tgui/app/record.hpp'
  $'agent/send/host.cpp\tcli/value_sets.hpp'
)
planted_good=(
  $'gui/views/tags/send_files.cpp\tgui/app/record.hpp'
  $'gui/views/tags/send_files.cpp\tgui/views/tags/chat_page.hpp'
  $'gui/main/main.cpp\tgui/views/tags/chat_page.hpp'
  $'cli/main.cpp\tagent/send/host.hpp'
)
for planted in "${planted_bad[@]}"; do
  if [[ $(printf '%s\n' "$planted" | include_breaches 2>/dev/null) != 1 ]]; then
    echo "house rules: the include table lets through ${planted/$'\t'/ -> }" >&2
    exit 1
  fi
done
for planted in "${planted_good[@]}"; do
  if [[ $(printf '%s\n' "$planted" | include_breaches 2>/dev/null) != 0 ]]; then
    echo "house rules: the include table refuses ${planted/$'\t'/ -> }" >&2
    exit 1
  fi
done

# Every quoted include of a project path (a folder in front), relative to the tree's root.
n=$(for file in "${sources[@]}"; do
  sed -nE 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+/[^"]+)".*|\1|p' -- "$file" |
    awk -v f="$file" '{ printf "%s\t%s\n", f, $0 }'
done | awk -F '\t' '{ top = $2; sub(/\/.*/, "", top); if (system("test -d \"" top "\"") == 0) print }' |
  include_breaches)
breaches=$((breaches + n))

if ((breaches)); then
  echo "house rules: $breaches breach(es): (a) library code prints, (b) environment read outside a settings module, (c) thread started outside the runtime, (d) time read or timer armed outside the runtime's clock, (e) library code reads the terminal or takes a stream, (f) an include runs against the rooms' order" >&2
  exit 1
fi
