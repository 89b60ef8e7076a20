# The build settings every test script shares (sourced from the source root, ROOT set): ccache,
# and JOBS, the number of compiles a sanitized build runs at once.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/nilvo-ccache}"
# The sanitized, fuzz and release trees together hold ~12 GB of objects: ccache's 5 GB default
# evicts most of a build before the next one can use it.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-16G}"
# Kept in the cache's own settings too, so a build run by hand does not trim it back to 5 GB.
ccache --max-size "$CCACHE_MAXSIZE" >/dev/null 2>&1 || true
# With debug info ccache keys every compile on the build folder's absolute path as well: a clone
# in another folder would rebuild everything. The objects' debug info then names the folder of
# the build that first compiled them, which only changes where a debugger looks for sources.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
# Without these ccache refuses every compile that uses a precompiled header (most of the tree).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# Sanitized builds of the networking code take up to ~1.8 GiB per compiler process, and about
# 0.9 GiB each on average when the heavy ones meet (10 GiB for 11 at the peak of a dev build):
# size the job count to the memory that is free, at 1.4 GiB a job, as well as to the processors.
mem_jobs=$(awk '/MemAvailable/ {print int($2 * 10 / (14 * 1024 * 1024))}' /proc/meminfo)
cpu_jobs=$(nproc)
default_jobs=$(( mem_jobs < cpu_jobs ? mem_jobs : cpu_jobs ))
(( default_jobs < 1 )) && default_jobs=1
JOBS="${JOBS:-$default_jobs}"
