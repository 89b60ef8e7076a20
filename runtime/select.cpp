/*
 * Gives each thread its own generator, so shuffling needs no lock.
 */
#include "runtime/select.hpp"

namespace nilvo::runtime::detail {

std::minstd_rand& select_random() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng;
}

}  // namespace nilvo::runtime::detail
