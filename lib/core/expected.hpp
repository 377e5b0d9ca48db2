// Errors as values: every fallible operation returns std::expected<T, E>.
//
// MIRVAK_TRY(expr) evaluates an expression yielding std::expected<T, E>. On
// success the whole macro is the value (moved out; void for expected<void, E>).
// On failure the enclosing function returns std::unexpected(error), which
// converts into the caller's own error type when that type is constructible
// from E. MIRVAK_CO_TRY is the same for coroutines (it uses co_return).
//
// GCC 12 fails with an internal compiler error on MIRVAK_CO_TRY(co_await x)
// inside a loop of a coroutine. Await into a local first:
//   auto got = co_await tr.get(key);
//   auto value = MIRVAK_CO_TRY(std::move(got));
//
//   std::expected<int, StoreError> f() {
//     auto bytes = MIRVAK_TRY(read_blob(id));   // returns early on error
//     return bytes.size();
//   }
//
// lib/core: the foundations every library builds on (errors as values, bytes,
// text and Unicode, environment settings, logging, metrics, spans, JSON, time).
// It includes no other library of the tree.
#pragma once

#include <expected>
#include <utility>

#define MIRVAK_TRY(expr)                                          \
  __extension__({                                                 \
    auto&& mirvak_try_result_ = (expr);                           \
    if (!mirvak_try_result_)                                      \
      return std::unexpected(std::move(mirvak_try_result_).error()); \
    std::move(mirvak_try_result_).value();                        \
  })

#define MIRVAK_CO_TRY(expr)                                          \
  __extension__({                                                    \
    auto&& mirvak_try_result_ = (expr);                              \
    if (!mirvak_try_result_)                                         \
      co_return std::unexpected(std::move(mirvak_try_result_).error()); \
    std::move(mirvak_try_result_).value();                           \
  })
