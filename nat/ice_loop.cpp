#include "nat/ice_loop.hpp"

#include <glib.h>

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
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace nilvo::nat
