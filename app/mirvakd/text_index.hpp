// The full-text index and the spam classifier as the daemon wires them:
// the indexing hook of stored copies (inbound delivery and the hosted
// copies of submissions) when MIRVAK_FTS is not off, and the classifier
// delivery scores with (its model cache, refreshed every
// MIRVAK_SPAM_REFRESH_SECS, default 120; 0 loads nothing) when MIRVAK_SPAM
// is not off.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/env.hpp"
#include "smtp/sinks.hpp"
#include "smtp/spam.hpp"
#include "store/store.hpp"

namespace mirvak::daemon {

// The indexing hook, or null when the full-text mode is off. Logs the
// start-up lines of the mode and of the wiring.
std::shared_ptr<smtp::FtsSink> build_fts_sink(const store::Store& store, boost::asio::any_io_executor executor);

// The classifier, or null when the spam mode is off. Spawns the model
// refresh task on `executor` unless MIRVAK_SPAM_REFRESH_SECS is 0.
std::shared_ptr<const smtp::SpamFilter> build_spam_filter(const core::env::Source& src, const store::Store& store,
                                                          boost::asio::any_io_executor executor);

}  // namespace mirvak::daemon
