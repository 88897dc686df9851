// Early returns in the 7z reader's chains of Result: the failure of `expr` is returned as it is.
// Only for the reader's own .cpp files.
#pragma once

#include <utility>

#define TRY_ASSIGN(var, expr)                   \
  auto var##_r = (expr);                        \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

#define TRY(expr)                                        \
  do {                                                   \
    if (auto r_ = (expr); !r_) return fail(r_.error()); \
  } while (0)
