#pragma once
// The runtime's own executor behind the strand a task runs on. Tasks spawned from inside a
// task must start from it: a new strand made over the parent's strand would run every child
// on the parent's strand, one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>

namespace nilvo::runtime {

inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* t = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = t->get_inner_executor();
    } else {
      return ex;
    }
  }
}

namespace detail {

class ShutdownFlagService final : public boost::asio::execution_context::service {
 public:
  using key_type = ShutdownFlagService;
  static inline boost::asio::execution_context::id id;
  explicit ShutdownFlagService(boost::asio::execution_context& ctx) : service(ctx) {}
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

 private:
  void shutdown() override { flag->store(true); }
};

}  // namespace detail

// True from the moment the execution context behind `ex` shuts down: it runs nothing more and
// the handlers still pending are being destroyed, so work started then would never run (and
// leak). Take the flag while the context runs; it stays readable after the context is gone.
inline std::shared_ptr<const std::atomic<bool>> shutdown_flag(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<detail::ShutdownFlagService>(ctx).flag;
}

}  // namespace nilvo::runtime
