// Deployment-wide feature switches the Store carries: conversation
// threading, the full-text index and the spam classifier. Each is parsed
// once at start-up from its environment variable's text; parsing trims
// surrounding white space, ignores ASCII letter case and cannot fail
// (anything unrecognised is Off).
#pragma once

#include <string_view>

#include "core/env.hpp"

namespace mirvak::store {

// MIRVAK_THREADS: Off; Index (links kept, reads report one thread per
// message); On (reads use the links). "1", "on", "trust" -> On; "index" ->
// Index; anything else (the empty text included) -> Off.
enum class ThreadMode { Off, Index, On };
ThreadMode parse_thread_mode(std::string_view text);
// The start-up reading of MIRVAK_THREADS (unset: Off; an unrecognised word
// is Off without a warning). On logs "conversation threading on (run
// mirvak-backfill-threads first)", Index "conversation thread links
// maintained; reads still report one Thread per Email", at info level.
ThreadMode thread_mode_from_env(const core::env::Source& env);

// MIRVAK_FTS: Off; Index (postings kept, body search still scans); On.
// "1", "on", "trust" -> On; "index" -> Index; anything else -> Off.
enum class FtsMode { Off, Index, On };
FtsMode parse_fts_mode(std::string_view text);

// MIRVAK_SPAM: Off; Learn (learn and score only, nothing is filed); On (mail
// over the threshold is filed to Junk). "train", "observe" -> Learn; "1",
// "on", "enforce" -> On; anything else -> Off.
enum class SpamMode { Off, Learn, On };
SpamMode parse_spam_mode(std::string_view text);

}  // namespace mirvak::store
