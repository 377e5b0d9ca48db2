// One pass of each of the cell tasks the daemon runs on a schedule: the
// fencing audit (gauges and warnings from the ownership audit) and the
// recipient-digest publisher. The daemon owns the schedules; these are the
// passes themselves, so they can be run and checked one at a time.
#pragma once

#include "cells/registry.hpp"
#include "admin/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace mirvak::cells {

// Runs the audit over the names of this cell's domains (or records that they
// could not be listed), then sets the cell gauges and logs each fenced
// domain. A failed pass counts an audit error and leaves the gauges as they
// were. Gives the report of a completed pass.
boost::asio::awaitable<std::optional<FenceReport>> fencing_audit_pass(
    const CellRegistry& registry, std::expected<std::vector<std::string>, admin::AdminError> local_domains);

// Rebuilds and publishes this cell's recipient digest; a failure is logged
// and the previous digest stays. Gives the digest published, if any.
boost::asio::awaitable<std::optional<RecipientDigest>> publish_digest_pass(const CellRegistry& registry);

}  // namespace mirvak::cells
