// The stored side of the spam classifier (store.hpp): reading a tenant's
// counts into a model within fixed bounds, and recording lessons.
//
// Records (Keyspace): per tenant the token counts, the corpus counts, the
// generation counter and the list of accounts with personal counts (each
// entry holding that account's message counts); per account its token
// counts and one lesson mark per message content (the SHA-256 of the raw
// bytes), "s" or "h". Counts are 16-byte values changed only by atomic adds.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/awaitable.hpp>

#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/scan.hpp"
#include "store/store.hpp"

namespace mirvak::store {

using boost::asio::awaitable;
using spam::Counts;
using spam::Training;

namespace {

// Turns stored spam counts into an in-memory model, and turns a user's lesson into count changes.
// Reading goes from spam_snapshot, which takes the generation, the shared counts and then the
// overlays through load_overlays, to a model stamped with that generation. Writing goes from
// spam_train_moved through train_quietly, spam_train_message and spam_train_checked down to
// spam_train, the one place here that changes counts. The two sides meet in the generation
// counter: each recorded lesson raises it, and a reader compares it with its model's stamp to
// learn that a rebuild is due.
constexpr std::string_view kSpamLog = "mirvak_store::spam";

constexpr std::size_t kVocabularyCap = 200000;
// Both overlay limits fail softly: passing either one leaves the tenant with its shared model,
// while passing kVocabularyCap yields no model at all.
constexpr std::size_t kOverlayAccountsCap = 8192;
constexpr std::size_t kPersonalBudget = 400000;

// Takes the low 8 bytes at most, last byte first, so short and long values both decode: 01 02 00
// gives 2, then 2 * 256 + 1 = 513, and a 12-byte value loses its last four bytes. An empty value
// gives 0.
std::uint64_t read_le64(std::string_view v) {
  std::uint64_t n = 0;
  for (std::size_t i = std::min<std::size_t>(v.size(), 8); i-- > 0;)
    n = (n << 8) | static_cast<unsigned char>(v[i]);
  return n;
}

// Only the first byte counts. An absent, empty or unknown mark reads as no earlier lesson, so
// spam_train then retracts nothing and overwrites the mark.
std::optional<Training> mark_lesson(const std::optional<std::string>& mark) {
  if (!mark || mark->empty()) return std::nullopt;
  if ((*mark)[0] == 's') return Training::Spam;
  if ((*mark)[0] == 'h') return Training::Ham;
  return std::nullopt;
}

}  // namespace

awaitable<std::expected<std::uint64_t, StoreError>> Store::spam_generation(std::string tenant) const {
  const std::string key = Keyspace::spam_generation(tenant);
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
    auto got = co_await tr.get(key, true);
    auto value = MIRVAK_CO_TRY(std::move(got));
    // A tenant that was never trained has no counter and reads as generation 0, the same stamp its
    // empty model gets.
    co_return value ? read_le64(*value) : 0;
  });
}

awaitable<std::expected<spam::SpamSnapshot, StoreError>> Store::spam_snapshot(std::string tenant) const {
  // The generation must be read before the counts. If a lesson lands in between, say raising 7 to
  // 8, the model holds the lesson but is stamped 7, and the next comparison merely rebuilds it.
  // Read the other way round, a model lacking the lesson could be stamped 8 and stay stale until
  // further training.
  auto gen_read = co_await spam_generation(tenant);
  const std::uint64_t generation = MIRVAK_CO_TRY(std::move(gen_read));

  const std::string prefix = Keyspace::spam_token_prefix(tenant);
  const std::string corpus_key = Keyspace::spam_corpus(tenant);
  struct Read {
    Counts corpus;
    std::vector<kv::KeyValue> tokens;
  };
  auto read = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<Read, StoreError>> {
    Read r;
    auto corpus = co_await tr.get(corpus_key, true);
    if (auto v = MIRVAK_CO_TRY(std::move(corpus))) r.corpus = Counts::decode(*v);
    // Asks for one row more than the cap, which tells a vocabulary of exactly 200000 from a larger
    // one. The end key works because the byte FF cannot occur in valid UTF-8, so each valid token
    // sorts below it.
    auto rows = co_await range_kv(tr, prefix, prefix + '\xFF', kVocabularyCap + 1, true);
    r.tokens = MIRVAK_CO_TRY(std::move(rows));
    co_return r;
  });
  Read r = MIRVAK_CO_TRY(std::move(read));
  // 200000 rows pass and 200001 do not. The size reported is that of the bounded read, so it shows
  // that the cap was passed, not by how much.
  if (r.tokens.size() > kVocabularyCap) co_return spam::SpamSnapshot(spam::OverCap{r.tokens.size()});

  spam::Model model(r.corpus.spam, r.corpus.ham, generation);
  model.tokens.reserve(r.tokens.size());
  for (auto& kv : r.tokens) {
    std::string_view token = std::string_view(kv.key).substr(prefix.size());
    // Rows whose token is not valid UTF-8 are left out of the model, though they have already
    // counted towards the cap.
    if (!core::is_valid_utf8(token)) continue;
    model.insert(std::string(token), Counts::decode(kv.value));
  }
  // Overlays are read in later transactions and may include lessons newer than the shared counts;
  // the older generation stamp makes the next comparison catch up. A read error here fails the
  // whole snapshot, unlike an exceeded limit.
  auto overlays = co_await load_overlays(tenant, model);
  MIRVAK_CO_TRY(std::move(overlays));
  co_return spam::SpamSnapshot(std::move(model));
}

// Fills model.overlays with all the accounts' personal models or with none. The result is
// collected in a local map and handed over at the end, so an early return leaves the model as it
// came. Exceeding a limit counts as success; only a failed read is an error.
awaitable<std::expected<void, StoreError>> Store::load_overlays(std::string tenant, spam::Model& model) const {
  const std::string prefix = Keyspace::spam_overlay_accounts_prefix(tenant);
  auto listed = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<kv::KeyValue>, StoreError>> {
    auto rows = co_await range_kv(tr, prefix, prefix + '\xFF', kOverlayAccountsCap + 1, true);
    co_return MIRVAK_CO_TRY(std::move(rows));
  });
  const std::vector<kv::KeyValue> accounts = MIRVAK_CO_TRY(std::move(listed));
  if (accounts.size() > kOverlayAccountsCap) {
    core::metrics::SPAM_OVERLAYS_REFUSED.inc();
    MIRVAK_WARN(kSpamLog, "too many accounts with personal spam corpora; serving the shared model only",
                {"tenant", tenant}, {"accounts", accounts.size()}, {"cap", kOverlayAccountsCap});
    co_return std::expected<void, StoreError>{};
  }
  // One allowance of token rows shared by all accounts of the tenant. After accounts of 250000 and
  // 150000 rows it is 0: an account without rows still passes, and one with a single row makes the
  // tenant lose its overlays.
  std::size_t budget = kPersonalBudget;
  std::map<std::string, std::shared_ptr<const spam::Model>, std::less<>> loaded;
  for (const auto& entry : accounts) {
    const std::string account = entry.key.substr(prefix.size());
    if (!core::is_valid_utf8(account)) continue;
    const std::string token_prefix = Keyspace::spam_account_token_prefix(tenant, account);
    auto read = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<kv::KeyValue>, StoreError>> {
      auto rows = co_await range_kv(tr, token_prefix, token_prefix + '\xFF', budget + 1, true);
      co_return MIRVAK_CO_TRY(std::move(rows));
    });
    const std::vector<kv::KeyValue> rows = MIRVAK_CO_TRY(std::move(read));
    if (rows.size() > budget) {
      core::metrics::SPAM_OVERLAYS_REFUSED.inc();
      MIRVAK_WARN(kSpamLog, "personal spam corpora exceed the snapshot budget; serving the shared model only",
                  {"tenant", tenant});
      co_return std::expected<void, StoreError>{};
    }
    // Cannot wrap below zero, since more rows than the remaining budget returned above. Rows
    // skipped later for invalid UTF-8 are charged too.
    budget -= rows.size();
    // The list entry's own value supplies the message counts, so an account without token rows
    // still gets an overlay with an empty token map.
    const Counts counts = Counts::decode(entry.value);
    auto overlay = std::make_shared<spam::Model>(counts.spam, counts.ham, model.generation);
    overlay->tokens.reserve(rows.size());
    for (const auto& kv : rows) {
      std::string_view token = std::string_view(kv.key).substr(token_prefix.size());
      if (!core::is_valid_utf8(token)) continue;
      overlay->insert(std::string(token), Counts::decode(kv.value));
    }
    loaded[account] = std::move(overlay);
  }
  model.overlays = std::move(loaded);
  co_return std::expected<void, StoreError>{};
}

// Three kinds of answer: an error when the fence check fails, a reason when training is refused,
// and nullopt when it may go on. The fence comes first, so a paused tenant gets the fence's error
// even with the mode off.
awaitable<std::expected<std::optional<std::string>, StoreError>> Store::spam_training_blocked(
    std::string tenant, std::string account) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  if (spam() == SpamMode::Off) co_return std::string(spam::kRefusedOff);
  if (!co_await body_searchable(tenant, account)) co_return std::string(spam::kRefusedEncrypted);
  co_return std::nullopt;
}

// Asks for permission before fetching, so a refused lesson costs no message read. Refusals and a
// missing message are ordinary outcomes; the error side is left for failures of the fence or the
// store.
awaitable<std::expected<spam::TrainOutcome, StoreError>> Store::spam_train_message(std::string tenant,
                                                                                    std::string account,
                                                                                    std::string mailbox,
                                                                                    std::uint64_t uid,
                                                                                    Training lesson) const {
  auto blocked = co_await spam_training_blocked(tenant, account);
  if (auto reason = MIRVAK_CO_TRY(std::move(blocked))) co_return spam::TrainOutcome(spam::Refused{*reason});
  auto fetched = co_await fetch(tenant, account, mailbox, uid);
  auto raw = MIRVAK_CO_TRY(std::move(fetched));
  if (!raw) co_return spam::TrainOutcome(spam::Refused{std::string(spam::kRefusedMissing)});
  co_return co_await spam_train_checked(std::move(tenant), std::move(account), std::move(*raw), lesson);
}

// Does not consult spam_training_blocked itself; spam_train_message does that before calling. The
// digest covers the exact bytes, so a copy that differs in one byte is a new lesson.
awaitable<std::expected<spam::TrainOutcome, StoreError>> Store::spam_train_checked(std::string tenant,
                                                                                    std::string account,
                                                                                    std::string message,
                                                                                    Training lesson) const {
  const std::string digest = core::sha256(message);
  spam::FeatureSet features = spam::features(message);
  if (features.empty()) co_return spam::TrainOutcome(spam::Refused{std::string(spam::kRefusedNoFeatures)});
  auto trained = co_await spam_train(std::move(tenant), std::move(account), digest, std::move(features), lesson);
  auto outcome = MIRVAK_CO_TRY(std::move(trained));
  // Repeated and refused lessons are not counted.
  if (std::holds_alternative<spam::Trained>(outcome)) core::metrics::SPAM_TRAINED.inc();
  co_return outcome;
}

// Reads the mark, shifts the counts and writes the new mark in one transaction, so that mark and
// counts change together. The mark is what keeps a message from being counted twice for an
// account.
awaitable<std::expected<spam::TrainOutcome, StoreError>> Store::spam_train(std::string tenant, std::string account,
                                                                            std::string digest,
                                                                            spam::FeatureSet features,
                                                                            Training lesson) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string mark_key = Keyspace::spam_mark(tenant, account, digest);
  const std::string corpus_key = Keyspace::spam_corpus(tenant);
  const std::string generation_key = Keyspace::spam_generation(tenant);
  const std::string overlay_key = Keyspace::spam_overlay_account(tenant, account);
  const std::vector<std::string> tokens(features.begin(), features.end());
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<spam::TrainOutcome, StoreError>> {
    auto mark = co_await tr.get(mark_key);
    const std::optional<Training> previous = mark_lesson(MIRVAK_CO_TRY(std::move(mark)));
    // An unmarked message holds nullopt, which equals neither lesson, and so goes on. A repeat
    // leaves before any write, and the generation stays put.
    if (previous == lesson) co_return spam::TrainOutcome(spam::AlreadyMarked{});
    auto adds = [&](const std::string& key) {
      // Turning a spam lesson into ham takes a key from {1, 0} to {0, 1}. The mark stores no
      // tokens, so the retraction relies on the same bytes yielding the same features as before; a
      // change in feature extraction would subtract from tokens the first lesson never raised.
      if (previous) tr.atomic_add(key, Counts::operand(*previous, -1));
      tr.atomic_add(key, Counts::operand(lesson, 1));
    };
    for (const std::string& token : tokens) {
      adds(Keyspace::spam_token(tenant, token));
      adds(Keyspace::spam_account_token(tenant, account, token));
    }
    adds(corpus_key);
    adds(overlay_key);
    // Raised for a retraction as well, since that changes scores without changing the number of
    // messages learned.
    tr.atomic_add(generation_key, std::int64_t{1});
    tr.set(mark_key, lesson == Training::Spam ? "s" : "h");
    co_return spam::TrainOutcome(spam::Trained{previous});
  });
}

// Has no result to give its caller: a failure is logged and the lesson is not retried. Refusals
// and repeats end here without a log line.
awaitable<void> Store::train_quietly(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                                     Training lesson, std::string via) const {
  auto outcome = co_await spam_train_message(std::move(tenant), std::move(account), std::move(mailbox), uid, lesson);
  if (!outcome) {
    MIRVAK_WARN(kSpamLog, "spam training failed; the lesson is lost", {"error", outcome.error().to_string()},
                {"via", via});
    co_return;
  }
  if (const auto* trained = std::get_if<spam::Trained>(&*outcome))
    MIRVAK_INFO(kSpamLog, "spam classifier trained", {"via", via}, {"class", spam::training_name(lesson)},
                {"retracted", trained->retracted ? spam::training_name(*trained->retracted) : std::string_view()});
}

awaitable<void> Store::spam_train_moved(std::string tenant, std::string account, std::string from, std::string to,
                                        std::uint64_t uid) const {
  const auto lesson = spam::training_from_move(from, to);
  if (!lesson) co_return;
  // The message is fetched from the destination, so uid must be its number in that mailbox, not in
  // the one it left.
  co_await train_quietly(std::move(tenant), std::move(account), std::move(to), uid, *lesson, "move");
}

}  // namespace mirvak::store
