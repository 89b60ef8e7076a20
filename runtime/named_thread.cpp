/*
 * Runs a function on a named POSIX thread that its owner object joins. The constructor passes the
 * name and function to the new thread in a heap block, which thread_main takes over and frees.
 * Destroying a started NamedThread, or assigning over it, blocks until its function has returned.
 */
#include "runtime/named_thread.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace nilvo::runtime {

namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> fn;
};

// The name is cut to 15 characters because Linux allows 16 bytes with the terminator and rejects a
// longer name whole. An exception leaving the function ends the process.
void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  (void)::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  auto fn = std::move(start->fn);
  // Frees the block before the function runs, not when the thread ends.
  start.reset();
  try {
    fn();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

}  // namespace

NamedThread::NamedThread(std::string name, std::move_only_function<void()> fn)
    : NamedThread(std::move(name), std::move(fn), Options{}) {}

NamedThread::NamedThread(std::string name, std::move_only_function<void()> fn, Options options) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(fn)});
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int rc = 0;
  if (options.stack_size != 0) rc = ::pthread_attr_setstacksize(&attr, options.stack_size);
  // pthread calls return their error instead of setting errno. On failure `start` still owns the
  // block and frees it as the exception leaves.
  if (rc == 0) rc = ::pthread_create(&thread_, &attr, &thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "start thread");
  (void)start.release();  // the thread owns it now
  started_ = true;
}

NamedThread::~NamedThread() {
  if (started_) (void)join();
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (started_) (void)join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

bool NamedThread::join() {
  // Nothing to join (default, moved from or already joined) counts as success, so join() may be
  // repeated.
  if (!started_) return true;
  const bool joined = ::pthread_join(thread_, nullptr) == 0;
  started_ = false;  // after the join: the thread may still ask is_current() until it ends
  return joined;
}

bool NamedThread::is_current() const { return started_ && ::pthread_equal(thread_, ::pthread_self()) != 0; }

NamedThread start_named_thread(std::string name, std::move_only_function<void()> fn) {
  return NamedThread(std::move(name), std::move(fn));
}

}  // namespace nilvo::runtime
