// The subcommands of mirvak-cell-ops, on the cell registry of the store the
// frame opened. Each writes its result lines into `out` and ends with an
// exit status, or with the registry's error for the frame's error path.
#pragma once

#include "cells/registry.hpp"
#include "frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace mirvak::cellops {

// The record line of list, show and put.
std::string describe(const cells::CellRecord& record);

// Runs the invocation's subcommand. `operator_name` is recorded with every
// change in the operator trail.
boost::asio::awaitable<std::expected<int, admin::AdminError>> run(const cells::CellRegistry& registry,
                                                                  const Invocation& inv,
                                                                  const std::string& operator_name, std::string& out);

}  // namespace mirvak::cellops
