// Result references (RFC 8620 section 3.7): a top-level argument "#name"
// holding {"resultOf", "name", "path"} is replaced, before the call runs, by
// the value the JSON Pointer "path" (with the "*" array step) selects in the
// arguments of the first earlier response with that call id and name.
//
// Limits: at most 32 path tokens, and at most 4096 values gathered by the
// "*" steps of one reference. Failures are method errors of type
// "invalidResultReference" ("invalidArguments" when both "#x" and "x" are
// given); the first failing reference in name order decides.
#pragma once

#include "jmap/envelope.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap::resultref {

inline constexpr std::size_t kMaxTokens = 32;
inline constexpr std::size_t kMaxExpansion = 4096;

// The resolved arguments, or the method error object.
std::expected<boost::json::value, boost::json::value> resolve(const boost::json::value& arguments,
                                                              const std::vector<MethodResponse>& responses);
// The same over the earlier responses given by address, in answer order.
std::expected<boost::json::value, boost::json::value> resolve(const boost::json::value& arguments,
                                                              std::span<const MethodResponse* const> responses);
// The same taking the arguments: without a reference among them they are
// the answer as they are, not copied.
std::expected<boost::json::value, boost::json::value> resolve(boost::json::value&& arguments,
                                                              std::span<const MethodResponse* const> responses);

// One reference value: what it stands for, or the method error object.
std::expected<boost::json::value, boost::json::value> resolve_one(const boost::json::value& reference,
                                                                  const std::vector<MethodResponse>& responses);
std::expected<boost::json::value, boost::json::value> resolve_one(const boost::json::value& reference,
                                                                  std::span<const MethodResponse* const> responses);

// Applies path tokens to a value; `allowance` is what "*" steps may still
// gather. The error is the description.
std::expected<boost::json::value, std::string> eval(const boost::json::value& value,
                                                    std::span<const std::string> tokens, std::size_t& allowance);

// {"description": description, "type": "invalidResultReference"}
boost::json::value invalid_ref(std::string_view description);

// Text in double quotes with backslash escapes.
std::string quoted(std::string_view text);

}  // namespace mirvak::jmap::resultref
