#pragma once
// The runtime's own executor behind the strand a task runs on. Tasks spawned from inside a
// task must start from it: a new strand made over the parent's strand would run every child
// on the parent's strand, one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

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

}  // namespace nilvo::runtime
