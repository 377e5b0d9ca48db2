// GCC 12 misreads the move of a range result out of a coroutine frame as a read of
// uninitialised memory (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// JMAP EmailSubmission records: one compact JSON text per submission under
// the account, written once by EmailSubmission/set and read back by
// EmailSubmission/get, with the account's "EmailSubmission" state counter
// and the log of which submission raised it to which value.
#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"

#include <algorithm>

namespace mirvak::store {

using boost::asio::awaitable;

namespace {
// Stores submission records and keeps the account's state counter and change log in step with
// them. A first write puts the record, the raised counter and the log row into one transaction, so
// the log has a row for the state it returns. The change reader takes counter and log together,
// while the get and list methods read the records alone. These readers use snapshot reads, so they
// do not conflict with writers.
constexpr std::string_view kSubmissionType = "EmailSubmission";
}  // namespace

// Returns the account's state after the write. Writing an id that is already present replaces its
// value but neither raises the state nor adds a log row, so it does not show up as created twice.
awaitable<std::expected<std::uint64_t, StoreError>> Store::put_email_submission(std::string tenant,
                                                                                std::string account,
                                                                                std::string id,
                                                                                std::string value) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"submission id", id}}));
  const std::string key = Keyspace::email_submission(tenant, account, id);
  const std::string state_key = Keyspace::state(tenant, account, kSubmissionType);
  auto written = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
    // Must come before the set: only the record's earlier presence tells a first write from a
    // repeat.
    auto got = co_await tr.get(key);
    auto existing = MIRVAK_CO_TRY(detail::lift(std::move(got)));
    tr.set(key, value);
    if (existing) {
      // Written before (a rerun of a commit whose result was unknown): the
      // state was raised then.
      auto state = co_await tr.get(state_key);
      auto v = MIRVAK_CO_TRY(detail::lift(std::move(state)));
      co_return v ? detail::le_first8(*v) : std::uint64_t{0};
    }
    auto bumped = co_await detail::bump_state(tr, state_key);
    const std::uint64_t state = MIRVAK_CO_TRY(detail::lift(std::move(bumped)));
    // The row is keyed by the new state: when this submission raises the state from 4 to 5, row 5
    // holds its id.
    tr.set(Keyspace::email_submission_change(tenant, account, state), id);
    co_return state;
  });
  // The "EmailSubmission" state is pushed like the mail state.
  if (written) notify_push(tenant, account);
  co_return written;
}

awaitable<std::expected<std::uint64_t, StoreError>> Store::email_submission_state(std::string tenant,
                                                                                  std::string account) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::state(tenant, account, kSubmissionType);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
    auto got = co_await tr.get(key, true);
    auto v = MIRVAK_CO_TRY(detail::lift(std::move(got)));
    co_return v ? detail::le_first8(*v) : std::uint64_t{0};
  });
}

// Lists the submissions logged after `since`, lowest state first. With `since` 5, state 8 and
// limit 2, the range starts at row 6 and gives rows 6 and 7. The returned state is still 8, so a
// caller that sees `more` goes on from 7, the last row's number; going on from 8 would skip a row.
awaitable<std::expected<Store::SubmissionChanges, StoreError>> Store::email_submission_changes_since(
    std::string tenant, std::string account, std::uint64_t since, std::size_t limit) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string state_key = Keyspace::state(tenant, account, kSubmissionType);
  const std::string prefix = Keyspace::email_submission_change_prefix(tenant, account);
  // At the highest value, since + 1 would wrap to 0 and list the whole log; starting at the
  // range's end gives an empty list instead.
  const std::string begin =
      since == UINT64_MAX ? Keyspace::prefix_end(prefix) : Keyspace::email_submission_change(tenant, account, since + 1);
  const std::string end = Keyspace::prefix_end(prefix);
  limit = std::max<std::size_t>(limit, 1);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<SubmissionChanges, StoreError>> {
    SubmissionChanges out;
    auto got = co_await tr.get(state_key, true);
    auto v = MIRVAK_CO_TRY(detail::lift(std::move(got)));
    out.state = v ? detail::le_first8(*v) : std::uint64_t{0};
    auto rows = co_await tr.get_range(begin, end, limit, false, true);
    auto range = MIRVAK_CO_TRY(detail::lift(std::move(rows)));
    out.more = range.more;
    for (auto& row : range.rows) {
      // What follows the prefix in the key is the state number, big-endian; a row where it does
      // not parse is left out.
      auto n = core::get_be64(std::string_view(row.key).substr(prefix.size()));
      if (n) out.created.emplace_back(*n, std::move(row.value));
    }
    co_return out;
  });
}

awaitable<std::expected<std::optional<std::string>, StoreError>> Store::get_email_submission(
    std::string tenant, std::string account, std::string id) const {
  using Out = std::optional<std::string>;
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::email_submission(tenant, account, id);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Out, StoreError>> {
    auto got = co_await tr.get(key, true);
    auto value = MIRVAK_CO_TRY(std::move(got));
    // A missing record is a success holding nullopt, not an error.
    co_return Out(std::move(value));
  });
}

// Returns the last `limit` records in key order, in ascending order. The first of each pair is the
// whole record key, not the bare submission id.
awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, StoreError>>
Store::list_email_submissions(std::string tenant, std::string account, std::size_t limit) const {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  if (limit == 0) co_return Rows{};
  const std::string begin = Keyspace::email_submission_prefix(tenant, account);
  const std::string end = Keyspace::prefix_end(begin);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Rows, StoreError>> {
    auto got = co_await tr.get_range(begin, end, limit, true, true);
    auto range = MIRVAK_CO_TRY(std::move(got));
    Rows out;
    out.reserve(range.rows.size());
    for (auto& row : range.rows) out.emplace_back(std::move(row.key), std::move(row.value));
    // The range was read backwards so that the limit keeps the end of the list: of a, b, c, d with
    // limit 2 it yields d, c, which is turned back into c, d.
    std::reverse(out.begin(), out.end());
    co_return out;
  });
}

}  // namespace mirvak::store
