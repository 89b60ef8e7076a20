#pragma once
// A started runtime for tests whose record spawns tasks (the file dialog's job, for one):
// declared before the record, it outlives it and is stopped and joined last.

#include "runtime/runtime.hpp"

#include <memory>

namespace nilvo::gui::testing {

struct RunningRuntime {
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});
  RunningRuntime() { rt->start(); }
  ~RunningRuntime() {
    rt->stop();
    rt->join();
  }
};

}  // namespace nilvo::gui::testing
