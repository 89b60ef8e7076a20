#pragma once
// CO_ASSERT(cond): ASSERT_TRUE for coroutines (a gtest fatal assertion cannot co_return): records
// the failure and ends the coroutine.

#include <gtest/gtest.h>

#define CO_ASSERT(c)                            \
  do {                                          \
    if (!(c)) {                                 \
      ADD_FAILURE() << "assertion failed: " #c; \
      co_return;                                \
    }                                           \
  } while (0)
