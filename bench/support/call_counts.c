// Counts, for the benches, what a program does per unit of work where load does not change the
// figure: heap allocations (malloc and friends, which operator new calls), exceptions thrown
// (__cxa_throw) and the process's context switches. Preloaded into a program:
//
//   NILVO_COUNTS_OUT=/tmp/send.counts LD_PRELOAD=build/release/bench/libnilvo_call_counts.so nilvo send ...
//
// At exit one line is appended to NILVO_COUNTS_OUT (standard error when unset), also when the
// program ends by raising SIGINT or SIGTERM on itself (as nilvod does once it has stopped); a
// child the program starts inherits the preload and appends a line of its own:
//   allocs=<n> alloc_bytes=<n> throws=<n> vcsw=<n> ivcsw=<n> user_s=<x> sys_s=<x>
//   runs=<n> wait_s=<x>
// vcsw counts the voluntary context switches of every thread of the process (a thread that
// blocks to wait for a wake-up, the cost of a hand-over between threads); ivcsw the forced ones.
// runs and wait_s come from the scheduler's statistics of every thread (/proc/.../schedstat,
// threads that ended before the process included): how many times a thread was given a
// processor (each wake-up and each return after a preemption) and the seconds threads spent
// runnable but waiting for one, the price of every hand-over on a busy machine.
//
// NILVO_COUNTS_THROW_STACKS=<frames> also records the stack of every throw (up to 16 frames)
// and appends the most frequent ones, each frame as "module+0xoffset" for addr2line:
//   addr2line -f -C -e <module> <offset>
// (bench/folder_bench.sh does that when FOLDER_BENCH_COUNTS is set).
//
// NILVO_COUNTS_ALLOC_STACKS=<n> samples the stack of every n-th allocation the same way and
// appends the most frequent ones as "alloc-stack hits=<samples>": hits times n estimates the
// allocations made from that stack (FOLDER_BENCH_COUNTS=stacks samples every 16th).
// NILVO_COUNTS_ALLOC_SHOWN=<n> sets how many of those stacks are appended (default 40; the long
// tail of distinct stacks holds most samples when they are summed by the frames they share).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_ulong g_allocs;
static atomic_ulong g_alloc_bytes;
static atomic_ulong g_throws;

static void sample_alloc(unsigned long nth);

static void count(size_t n) {
  const unsigned long nth = atomic_fetch_add_explicit(&g_allocs, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&g_alloc_bytes, n, memory_order_relaxed);
  sample_alloc(nth);
}

void* malloc(size_t n) {
  count(n);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  count(a * b);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  count(n);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
  count(n);
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  count(n);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  count(n);
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

// --- throws, with their stacks ------------------------------------------------------------------

enum { kMaxFrames = 16, kSlots = 512, kAllocSlots = 8192 };
struct Stack {
  atomic_ulong hits;
  atomic_int state;  // 0 free, 1 being written, 2 ready
  int depth;
  void* frames[kMaxFrames];
};
static struct Stack g_stacks[kSlots];
static struct Stack g_alloc_stacks[kAllocSlots];
static int g_stack_frames = -1;  // -1: not read yet; 0: off
static long g_alloc_every = -1;  // -1: not read yet; 0: off
static _Thread_local int t_in_throw;

static int stack_frames(void) {
  if (g_stack_frames < 0) {
    const char* v = getenv("NILVO_COUNTS_THROW_STACKS");
    int n = v ? atoi(v) : 0;
    g_stack_frames = n < 0 ? 0 : (n > kMaxFrames ? kMaxFrames : n);
  }
  return g_stack_frames;
}

// Adds one hit to the slot of the stack `f` in `table`.
static void add_stack(struct Stack* table, int slots, void** f, int depth) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) h = (h ^ (uint64_t)(uintptr_t)f[i]) * 1099511628211ull;
  for (int probe = 0; probe < slots; ++probe) {
    struct Stack* s = &table[(h + (uint64_t)probe) % (uint64_t)slots];
    int st = atomic_load(&s->state);
    if (st == 0) {
      int expected = 0;
      if (atomic_compare_exchange_strong(&s->state, &expected, 1)) {
        s->depth = depth;
        memcpy(s->frames, f, sizeof(void*) * (size_t)depth);
        atomic_store(&s->state, 2);
        atomic_fetch_add(&s->hits, 1);
        return;
      }
      st = atomic_load(&s->state);
    }
    while (st == 1) st = atomic_load(&s->state);
    if (s->depth == depth && memcmp(s->frames, f, sizeof(void*) * (size_t)depth) == 0) {
      atomic_fetch_add(&s->hits, 1);
      return;
    }
  }
}

// skip: the frames of this library on top of the stack (the recorder and its caller).
__attribute__((noinline)) static void record_stack(struct Stack* table, int slots, int want, int skip) {
  if (want == 0 || t_in_throw) return;
  t_in_throw = 1;  // backtrace allocates on its first call
  void* frames[kMaxFrames + 4];
  int got = backtrace(frames, want + skip);
  t_in_throw = 0;
  if (got <= skip) return;
  add_stack(table, slots, frames + skip, got - skip);
}

__attribute__((noinline)) static void sample_alloc(unsigned long nth) {
  if (g_alloc_every < 0) {
    // getenv does not allocate; the first allocations of the process read it.
    const char* v = getenv("NILVO_COUNTS_ALLOC_STACKS");
    long n = v ? atol(v) : 0;
    g_alloc_every = n < 0 ? 0 : n;
  }
  if (g_alloc_every == 0 || nth % (unsigned long)g_alloc_every != 0) return;
  // record_stack and this function are skipped; malloc and operator new stay on top.
  record_stack(g_alloc_stacks, kAllocSlots, kMaxFrames, 2);
}

typedef void (*ThrowFn)(void*, void*, void (*)(void*));
void __cxa_throw(void* obj, void* type, void (*dtor)(void*)) {
  static ThrowFn real;
  if (!real) real = (ThrowFn)dlsym(RTLD_NEXT, "__cxa_throw");
  atomic_fetch_add_explicit(&g_throws, 1, memory_order_relaxed);
  record_stack(g_stacks, kSlots, stack_frames(), 2);  // record_stack, __cxa_throw
  real(obj, type, dtor);
  __builtin_unreachable();
}

// --- the scheduler's statistics of every thread -----------------------------------------------

static atomic_ulong g_ended_runs;      // of threads that have ended
static atomic_ulong g_ended_wait_ns;

// Reads "run_ns wait_ns runs" from a schedstat file; 0 when it cannot.
static int read_schedstat(const char* path, unsigned long* wait_ns, unsigned long* runs) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  unsigned long run = 0;
  if (sscanf(buf, "%lu %lu %lu", &run, wait_ns, runs) != 3) return 0;
  return 1;
}

static void add_ended_thread(void* unused) {
  (void)unused;
  unsigned long wait_ns = 0, runs = 0;
  if (!read_schedstat("/proc/thread-self/schedstat", &wait_ns, &runs)) return;
  atomic_fetch_add(&g_ended_wait_ns, wait_ns);
  atomic_fetch_add(&g_ended_runs, runs);
}

struct Start {
  void* (*fn)(void*);
  void* arg;
};

static void* counted_start(void* raw) {
  struct Start start = *(struct Start*)raw;
  __libc_free(raw);
  void* result;
  pthread_cleanup_push(add_ended_thread, NULL);
  result = start.fn(start.arg);
  pthread_cleanup_pop(1);
  return result;
}

// Every thread the program starts adds its figures to the ended ones as it ends.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  struct Start* start = __libc_malloc(sizeof *start);
  if (!start) return real(thread, attr, fn, arg);
  start->fn = fn;
  start->arg = arg;
  int rc = real(thread, attr, counted_start, start);
  if (rc != 0) __libc_free(start);
  return rc;
}

// The ended threads' figures plus those of the threads alive now.
static void sched_totals(unsigned long* wait_ns, unsigned long* runs) {
  *wait_ns = atomic_load(&g_ended_wait_ns);
  *runs = atomic_load(&g_ended_runs);
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return;
  struct dirent* e;
  while ((e = readdir(dir))) {
    if (e->d_name[0] == '.') continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
    unsigned long w = 0, r = 0;
    if (read_schedstat(path, &w, &r)) {
      *wait_ns += w;
      *runs += r;
    }
  }
  closedir(dir);
}

// --- the report ---------------------------------------------------------------------------------

static void put_frame(FILE* out, void* addr) {
  Dl_info info;
  if (dladdr(addr, &info) && info.dli_fname) {
    // One byte back: the return address points past the call.
    fprintf(out, " %s+0x%lx", info.dli_fname,
            (unsigned long)((uintptr_t)addr - 1 - (uintptr_t)info.dli_fbase));
  } else {
    fprintf(out, " ?+%p", addr);
  }
}

// The `most` most frequent stacks of `table`, one line each.
static void put_stacks(FILE* out, const char* label, struct Stack* table, int slots, int most_lines) {
  static int done[kAllocSlots];
  memset(done, 0, sizeof done);
  for (int k = 0; k < most_lines; ++k) {
    int best = -1;
    unsigned long most = 0;
    for (int i = 0; i < slots; ++i) {
      if (done[i] || atomic_load(&table[i].state) != 2) continue;
      unsigned long hits = atomic_load(&table[i].hits);
      if (hits > most) {
        most = hits;
        best = i;
      }
    }
    if (best < 0) break;
    done[best] = 1;
    fprintf(out, "%s hits=%lu", label, most);
    for (int j = 0; j < table[best].depth; ++j) put_frame(out, table[best].frames[j]);
    fputc('\n', out);
  }
}

__attribute__((destructor)) static void report(void) {
  static atomic_int reported;
  if (atomic_exchange(&reported, 1)) return;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  const char* path = getenv("NILVO_COUNTS_OUT");
  FILE* out = path ? fopen(path, "a") : stderr;
  if (!out) return;
  unsigned long wait_ns = 0, runs = 0;
  sched_totals(&wait_ns, &runs);
  fprintf(out, "allocs=%lu alloc_bytes=%lu throws=%lu vcsw=%ld ivcsw=%ld user_s=%.3f sys_s=%.3f runs=%lu wait_s=%.3f\n",
          atomic_load(&g_allocs), atomic_load(&g_alloc_bytes), atomic_load(&g_throws), ru.ru_nvcsw,
          ru.ru_nivcsw, (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
          (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6, runs, wait_ns / 1e9);
  if (stack_frames() > 0) put_stacks(out, "throw-stack", g_stacks, kSlots, 10);
  if (g_alloc_every > 0) {
    const char* shown = getenv("NILVO_COUNTS_ALLOC_SHOWN");
    const int n = shown ? atoi(shown) : 40;
    put_stacks(out, "alloc-stack", g_alloc_stacks, kAllocSlots, n > 0 ? n : 40);
  }
  if (out != stderr) fclose(out);
}

// A program that ends by raising a stop signal with its default action runs no destructor: the
// line is written before the signal is raised.
int raise(int sig) {
  static int (*real_raise)(int);
  if (!real_raise) real_raise = (int (*)(int))dlsym(RTLD_NEXT, "raise");
  if (sig == SIGINT || sig == SIGTERM) report();
  return real_raise(sig);
}
