/*
 * Maps the text of each feature switch to its mode. The three parsers share one normalising step
 * and then compare whole words, falling through to Off. Only the start-up reader of the threading
 * switch touches the environment and the log.
 */
#include "store/modes.hpp"

#include <string>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace mirvak::store {

namespace {
// Trimmed and ASCII-lower-cased: the word a switch's text names.
std::string word(std::string_view text) {
  std::string w(core::trim_white_space(text));
  // Only A to Z are changed, so the result does not depend on the locale. Inner spaces stay, which
  // is why "o n" matches nothing.
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w;
}
}  // namespace

ThreadMode parse_thread_mode(std::string_view text) {
  std::string w = word(text);
  if (w == "1" || w == "on" || w == "trust") return ThreadMode::On;
  if (w == "index") return ThreadMode::Index;
  return ThreadMode::Off;
}

ThreadMode thread_mode_from_env(const core::env::Source& env) {
  const ThreadMode mode = parse_thread_mode(core::env::env_or(env, "MIRVAK_THREADS", "off"));
  if (mode == ThreadMode::On)
    MIRVAK_INFO("mirvak_store::thread", "conversation threading on (run mirvak-backfill-threads first)");
  else if (mode == ThreadMode::Index)
    MIRVAK_INFO("mirvak_store::thread",
                "conversation thread links maintained; reads still report one Thread per Email");
  return mode;
}

FtsMode parse_fts_mode(std::string_view text) {
  std::string w = word(text);
  if (w == "1" || w == "on" || w == "trust") return FtsMode::On;
  if (w == "index") return FtsMode::Index;
  return FtsMode::Off;
}

// The word lists differ between switches: "trust" and "index" mean nothing here and give Off.
SpamMode parse_spam_mode(std::string_view text) {
  std::string w = word(text);
  if (w == "train" || w == "observe") return SpamMode::Learn;
  if (w == "1" || w == "on" || w == "enforce") return SpamMode::On;
  return SpamMode::Off;
}

}  // namespace mirvak::store
