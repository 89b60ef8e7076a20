#include "nat/ice_loop.hpp"

#include <glib.h>

#include <mutex>

namespace nilvo::nat {

IceLoop& IceLoop::get() {
  static IceLoop* loop = new IceLoop();
  return *loop;
}

IceLoop::IceLoop() {
  context_ = g_main_context_new();
  main_loop_ = g_main_loop_new(context_, FALSE);
  thread_ = runtime::NamedThread("nilvo-ice", [ctx = context_, main_loop = main_loop_] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(main_loop);
    g_main_context_pop_thread_default(ctx);
  });
}

IceLoop::~IceLoop() {
  // Quit from inside the loop: a quit before the loop runs would be lost.
  post([main_loop = main_loop_] { g_main_loop_quit(main_loop); });
  thread_.join();
  g_main_loop_unref(main_loop_);
  g_main_context_unref(context_);
}

void IceLoop::post(std::function<void()> fn) {
  // The work goes over our own lock rather than inside the GLib source: what the caller wrote
  // before posting is then ordered before the loop runs it by a lock every tool can follow
  // (GLib's own, on futexes, is invisible to ThreadSanitizer).
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        static_cast<IceLoop*>(self)->run_next();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void IceLoop::run_next() {
  std::function<void()> fn;
  {
    std::lock_guard lock(queue_mutex_);
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  fn();
}

}  // namespace nilvo::nat
