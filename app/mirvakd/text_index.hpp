// The full-text index and the spam classifier as the daemon wires them:
// the analyser whose terms every message write (delivery, the hosted copies
// of submissions, IMAP APPEND) indexes in its own transaction when
// MIRVAK_FTS is not off, and the classifier
// delivery scores with (its model cache, refreshed every
// MIRVAK_SPAM_REFRESH_SECS, default 120; 0 loads nothing) when MIRVAK_SPAM
// is not off.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/env.hpp"
#include "smtp/sinks.hpp"
#include "smtp/spam.hpp"
#include "store/fts/indexing.hpp"
#include "store/store.hpp"

namespace mirvak::daemon {

// The analyser message writes index with (message_index_terms: the terms
// of the decoded text searches scan), or null when the full-text mode is
// off. Logs the start-up line of the mode.
std::shared_ptr<const store::fts::Analyser> build_fts_analyser(store::FtsMode mode);

// The classifier, or null when the spam mode is off. Spawns the model
// refresh task on `executor` unless MIRVAK_SPAM_REFRESH_SECS is 0.
std::shared_ptr<const smtp::SpamFilter> build_spam_filter(const core::env::Source& src, const store::Store& store,
                                                          boost::asio::any_io_executor executor);

}  // namespace mirvak::daemon
