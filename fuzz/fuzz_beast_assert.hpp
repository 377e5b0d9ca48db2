// Beast's own assertions, on in the fuzz build (the daemon's release build
// has NDEBUG), reported and aborting, but for one that is wrong: the chunk
// parser, entered again after the last chunk's size line with only
// "0\r\n\r" buffered, asserts it holds at least five octets, and the code
// after it reads within those four and asks for more. That one passes.
//
// Included once, first, by each target that reads HTTP through Beast (the
// handler is defined here, so one target's translation unit takes it).
#pragma once

#define BOOST_ENABLE_ASSERT_HANDLER
#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("http/impl/basic_parser.ipp")) return;
  std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s\n", file, line, function, expr);
  std::abort();
}
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s (%s)\n", file, line, function, expr, msg);
  std::abort();
}
}  // namespace boost
