// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands.hpp"

#include "admin/domains/names.hpp"
#include "core/env.hpp"
#include "core/expected.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <ctime>
#include <variant>
#include <vector>

namespace mirvak::cellops {

namespace asio = boost::asio;
using cells::CellRegistry;
using Status = std::expected<int, admin::AdminError>;

namespace {

// Scalar values in a text (each ill-formed byte counted as one).
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    // The loop relies on the decoder reporting a length of at least one for non-empty input; a
    // length of zero would keep it running forever.
    s.remove_prefix(core::decode_utf8_one(s).length);
    ++n;
  }
  return n;
}

// Pads by scalar values, not bytes, so an id with letters beyond ASCII keeps its column. Text at
// or over the width is written whole, not cut: "c1" at width 10 gets eight spaces, a 30-character
// host at width 22 gets none.
void padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  for (std::size_t n = scalars(text); n < width; ++n) out += ' ';
}

// `put` can store an empty endpoint, and the dash keeps its place visible in the record line.
std::string endpoint(const std::string& value) { return value.empty() ? std::string("-") : value; }

// The words are the ones parse accepts for --status, so a printed status can be typed back. The
// return after the switch covers a value outside the three enumerators.
std::string status_word(cells::CellStatus s) {
  switch (s) {
    case cells::CellStatus::Active: return "active";
    case cells::CellStatus::Draining: return "draining";
    case cells::CellStatus::Down: return "down";
  }
  return "active";
}

std::string seconds_left(std::uint64_t until_ms) {
  const std::uint64_t now = cells::now_ms();
  // The comparison comes before the subtraction because the values are unsigned and an ended
  // window would wrap to a huge number. Whole seconds are cut, not rounded: 1999 ms left prints 1.
  return std::to_string(until_ms > now ? (until_ms - now) / 1000 : 0);
}

// strftime has no field for milliseconds, so they are formatted apart and appended: 1500 gives
// 1970-01-01T00:00:01.500Z.
std::string utc_time(std::uint64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The remainder is at most 999, so the fraction takes a dot, three digits, Z and the terminator:
  // six of the eight bytes.
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03uZ", static_cast<unsigned>(ms % 1000));
  return std::string(buf) + frac;
}

// Handed to the registry with a change, so that the trail entry names the subcommand as its
// command and `who` as its operator.
cells::OperatorNote note(const Invocation& inv, const std::string& who) { return {inv.subcommand, who}; }

// ---- Cell records -------------------------------------------------------------------

asio::awaitable<Status> list(const CellRegistry& registry, const Invocation& inv, std::string& out) {
  auto listed = co_await registry.list_cells();
  auto cells = MIRVAK_CO_TRY(std::move(listed));
  // An empty registry is a normal state and ends with status 0, unlike `show`, where a missing
  // record gives status 1.
  if (cells.empty()) {
    out += "no cells registered (single-cell deployment; every route is local)\n";
    co_return 0;
  }
  for (const auto& c : cells) {
    out += describe(c);
    // Ids are compared byte for byte: with MIRVAK_CELL_ID=c1, a record "C1" is another cell and
    // gets no mark.
    if (c.id == inv.local_cell) out += " <- this cell";
    out += '\n';
  }
  co_return 0;
}

asio::awaitable<Status> show(const CellRegistry& registry, const Invocation& inv, std::string& out) {
  // The dereference depends on parse, which refuses show, put and bind without --cell.
  auto got = co_await registry.get_cell(*inv.cell);
  auto cell = MIRVAK_CO_TRY(std::move(got));
  // A failed read has already left as an error above. An empty result here means the read worked
  // and found no record, so it is answered in `out` with status 1.
  if (!cell) {
    out += "no such cell: " + *inv.cell + "\n";
    co_return 1;
  }
  out += describe(*cell) + "\n";
  co_return 0;
}

asio::awaitable<Status> put(const CellRegistry& registry, const Invocation& inv, const std::string& who,
                            std::string& out) {
  // The stored record is read first so that fields not named on the command line survive the
  // write: after `put --capacity 5000`, a later `put --status draining` still has capacity 5000.
  auto got = co_await registry.get_cell(*inv.cell);
  auto stored = MIRVAK_CO_TRY(std::move(got));
  cells::CellRecord record;
  if (stored) {
    record = std::move(*stored);
  } else {
    // A new record starts with just its id; what the options leave out keeps CellRecord's own
    // defaults.
    record.id = *inv.cell;
  }
  if (inv.status) record.status = *inv.status;
  // Pairs each endpoint option with the field it sets. The pointers lead into `record`, so the
  // loop has to run before the record is moved into put_cell.
  const std::pair<std::string_view, std::string*> slots[] = {
      {"--smtp", &record.smtp},   {"--https", &record.https}, {"--imap", &record.imap},
      {"--pop3", &record.pop3},   {"--sieve", &record.sieve}, {"--download", &record.download}};
  // An absent option gives no value and leaves the field alone, while `--smtp ""` gives an empty
  // string that overwrites it.
  for (const auto& [name, field] : slots)
    if (auto v = inv.value(name)) *field = *v;
  if (inv.capacity) record.capacity = *inv.capacity;
  auto written = co_await registry.put_cell(std::move(record), note(inv, who));
  // `record` has been moved away by now, so the line printed is built from the record the registry
  // hands back.
  auto rec = MIRVAK_CO_TRY(std::move(written));
  out += describe(rec) + "\n";
  co_return 0;
}

// ---- Domain bindings -------------------------------------------------------------------

asio::awaitable<Status> bind(const CellRegistry& registry, const Invocation& inv, const std::string& who,
                             std::string& out) {
  auto got = co_await registry.get_cell(*inv.cell);
  auto cell = MIRVAK_CO_TRY(std::move(got));
  // Checked before anything is written: a binding to an id with no cell record would make `route`
  // answer UNKNOWN for the domain.
  if (!cell) {
    out += "refusing: no cell " + core::env::debug_quote(*inv.cell) + " is registered. Add it with `put` first.\n";
    co_return 1;
  }
  // Read before the bind replaces it, since the old owner is needed for the "c2 -> c3" line. It
  // affects the wording alone, not what is written.
  auto before = co_await registry.domain_binding(inv.domain_key);
  auto previous = MIRVAK_CO_TRY(std::move(before));
  auto bound = co_await registry.bind_domain(inv.domain_key, *inv.cell, note(inv, who));
  auto b = MIRVAK_CO_TRY(std::move(bound));
  // Binding again to the same cell is still a write and still raises the epoch: a first bind
  // prints epoch 1, and repeating it prints "already c2 (epoch 2)".
  const std::string epoch = std::to_string(b.epoch);
  if (!previous)
    out += *inv.domain + ": bound to " + b.cell + " (epoch " + epoch + ")\n";
  else if (previous->cell == b.cell)
    out += *inv.domain + ": already " + b.cell + " (epoch " + epoch + ")\n";
  else
    out += *inv.domain + ": " + previous->cell + " -> " + b.cell + " (epoch " + epoch + ")\n";
  co_return 0;
}

asio::awaitable<Status> unbind(const CellRegistry& registry, const Invocation& inv, const std::string& who,
                               std::string& out) {
  // A tombstone reads back as no binding, so a second unbind takes the "was not bound here"
  // wording although the first one left a record.
  auto before = co_await registry.domain_binding(inv.domain_key);
  auto previous = MIRVAK_CO_TRY(std::move(before));
  // Done whether or not a binding was found. The tombstone carries the epoch on: unbinding at
  // epoch 3 writes 4, and unbinding again writes 5.
  auto unbound = co_await registry.unbind_domain(inv.domain_key, note(inv, who));
  auto t = MIRVAK_CO_TRY(std::move(unbound));
  const std::string epoch = std::to_string(t.epoch);
  if (!previous)
    out += *inv.domain + ": was not bound here; wrote a tombstone at epoch " + epoch +
           " anyway, so a peer's copy cannot bring it back\n";
  else
    out += *inv.domain + ": unbound from " + previous->cell + " (tombstone at epoch " + epoch + ")\n";
  co_return 0;
}

asio::awaitable<Status> route(const CellRegistry& registry, const Invocation& inv, std::string& out) {
  // The fencing view the server keeps (peers and the last map sync), read
  // from the store first, so that the answer is the server's own, a stale
  // map included.
  auto viewed = co_await registry.audit_local_ownership({});
  // The report is dropped. An error still ends the subcommand here, before an answer is printed.
  MIRVAK_CO_TRY(std::move(viewed));
  auto asked = co_await registry.route_for_domain(inv.domain_key);
  auto answer = MIRVAK_CO_TRY(std::move(asked));
  // The lookup uses domain_key, while the answer repeats the name as typed: HERE.example is looked
  // up as here.example.
  const std::string& d = *inv.domain;
  // The last else takes whatever is not tested by name, so a new route alternative needs its own
  // branch above it or it prints as UNKNOWN.
  if (std::holds_alternative<cells::RouteLocal>(answer)) {
    out += d + ": LOCAL (" + inv.local_cell + ")\n";
  } else if (const auto* paused = std::get_if<cells::RoutePaused>(&answer)) {
    out += d +
           ": PAUSED \u2014 this cell owns it and is holding its WRITES still (a tenant move). Reads are being "
           "served normally; deliveries get 451 and senders retry. It lifts by itself in " +
           seconds_left(paused->until_ms) + "s even if nothing lifts it.\n";
  } else if (const auto* remote = std::get_if<cells::RouteRemote>(&answer)) {
    out += d + ": REMOTE -> " + remote->cell.id + " (" + endpoint(remote->cell.smtp) + ")\n";
  } else if (const auto* down = std::get_if<cells::RouteOwnerDown>(&answer)) {
    out += d + ": REMOTE -> " + down->cell.id +
           " \u2014 that cell is Down, so mail for this domain is deferred rather than served here\n";
  } else if (const auto* stale = std::get_if<cells::RouteStale>(&answer)) {
    // An absent age means no map sync has been recorded, which is told apart from an age of 0ms.
    const std::string age =
        stale->stale.age_ms ? std::to_string(*stale->stale.age_ms) + "ms" : std::string("never synced");
    out += d + ": REFUSED \u2014 the map is stale (age " + age + ", limit " + std::to_string(stale->stale.limit_ms) +
           "ms). This cell has lost touch with its peers and will not claim a domain it cannot confirm it still "
           "owns.\n";
  } else {
    out += d +
           ": UNKNOWN \u2014 no binding. With peers registered this is REFUSED, not served locally. Bind it if this "
           "cell owns it.\n";
  }
  // PAUSED, REFUSED and UNKNOWN end with 0 as well: the question was answered. A script has to
  // read the text, not the status.
  co_return 0;
}

asio::awaitable<Status> audit(const CellRegistry& registry, const Invocation& inv, std::string& out) {
  std::vector<std::string> names;
  // Holds the text that `rest` and `item` point into. value() returns a copy, so a view taken
  // straight from it would dangle.
  const std::string list = inv.value("--domains").value_or("");
  std::string_view rest = list;
  // Cuts at commas, drops blank items and stops after the piece with no comma behind it:
  // "a.example, ,b.example" gives two names.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = core::trim_white_space(rest.substr(0, comma));
    // Looked up in the form hosted domains are stored in, when it has one.
    if (!item.empty()) {
      auto name = admin::normalize_domain(item);
      // A name with no normal form is passed on trimmed rather than dropped, so a typing mistake
      // does not silently shrink the list checked.
      names.push_back(name ? name->ascii : std::string(item));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto audited = co_await registry.audit_local_ownership(std::move(names));
  auto report = MIRVAK_CO_TRY(std::move(audited));
  out += "checked=" + std::to_string(report.checked) + " peers=" + std::to_string(report.peers) +
         " map_age=" + (report.map_age_ms ? std::to_string(*report.map_age_ms) + "ms" : std::string("-")) +
         " never_synced=" + (report.never_synced ? "true" : "false") + "\n";
  if (report.fenced.empty()) {
    out += "no fenced domains: every name checked is still ours to serve\n";
    co_return 0;
  }
  for (const auto& f : report.fenced)
    out += "FENCED " + f.domain + " -> " + f.owner + " (epoch " + std::to_string(f.epoch) + ")\n";
  // Status 1 reports a finding, not a failure: at least one name is bound elsewhere. Failures
  // leave through MIRVAK_CO_TRY.
  co_return 1;
}

// ---- Write pauses ----------------------------------------------------------------------------

asio::awaitable<Status> pauses(const CellRegistry& registry, const Invocation& inv, std::string& out) {
  auto listed = co_await registry.list_pauses(cells::now_ms());
  auto records = MIRVAK_CO_TRY(std::move(listed));
  // seconds_left reads the clock again, so a pause that ends between the query and this line
  // prints 0s.
  for (const auto& p : records)
    out += p.domain + ": paused, " + seconds_left(p.until_ms) + "s left \u2014 " + p.reason + "\n";
  if (records.empty()) out += "no write-pause is in force on " + inv.local_cell + "\n";
  co_return 0;
}

asio::awaitable<Status> pause(const CellRegistry& registry, const Invocation& inv, const std::string& who,
                              std::string& out) {
  // The registry takes an absolute end time. parse limits a pause to 300 seconds, so the product
  // is at most 300000 and cannot overflow.
  const std::uint64_t until = cells::now_ms() + inv.secs * 1000;
  auto set = co_await registry.pause_domain(inv.domain_key, until, inv.value("--reason").value_or(""), note(inv, who));
  auto p = MIRVAK_CO_TRY(std::move(set));
  // Printed from the stored record, so the operator sees the normalized domain and the trimmed
  // reason as others will.
  out += p.domain + ": WRITES PAUSED for " + std::to_string(inv.secs) + "s \u2014 " + p.reason + "\n";
  out += "Reads are unaffected. It lifts itself at " + std::to_string(p.until_ms) +
         " even if nothing lifts it; `resume` lifts it now.\n";
  co_return 0;
}

asio::awaitable<Status> resume(const CellRegistry& registry, const Invocation& inv, const std::string& who,
                               std::string& out) {
  auto lifted = co_await registry.resume_domain(inv.domain_key, note(inv, who));
  // Lifting a pause that does not exist succeeds too, so `resume` can be repeated without harm.
  MIRVAK_CO_TRY(std::move(lifted));
  out += *inv.domain + ": writes resumed on " + inv.local_cell + "\n";
  co_return 0;
}

// ---- The operator trail -----------------------------------------------------------------------

asio::awaitable<Status> history(const CellRegistry& registry, const Invocation& inv, std::string& out) {
  // A limit of 0 asks for the whole trail.
  auto read = co_await registry.audit_trail(inv.limit);
  auto entries = MIRVAK_CO_TRY(std::move(read));
  if (entries.empty()) out += "no changes recorded on " + inv.local_cell + "\n";
  for (const auto& e : entries) {
    out += utc_time(e.at_ms) + " " + e.command + " by " + e.operator_name + ": " + e.subject;
    // The separating space comes with the record, so an entry without one has no trailing blank.
    if (!e.record.empty()) out += " " + e.record;
    out += '\n';
  }
  co_return 0;
}

}  // namespace

// Leaves out the newline because `list` may still append its marker. Values longer than their
// column push the rest of the line to the right. The last three fields are not padded.
std::string describe(const cells::CellRecord& r) {
  std::string out;
  padded(out, r.id, 10);
  out += ' ';
  // One more than the eight letters of "draining", the longest status word.
  padded(out, status_word(r.status), 9);
  out += " smtp=";
  padded(out, endpoint(r.smtp), 22);
  out += " imap=";
  padded(out, endpoint(r.imap), 22);
  out += " pop3=";
  padded(out, endpoint(r.pop3), 22);
  out += " sieve=";
  padded(out, endpoint(r.sieve), 22);
  out += " dl=";
  padded(out, endpoint(r.download), 22);
  out += " https=" + endpoint(r.https);
  out += " mailboxes=" + std::to_string(r.mailboxes);
  out += " capacity=" + std::to_string(r.capacity);
  return out;
}

// Chooses by exact word, so "pause" and "pauses" cannot be confused. `who` goes just to the
// subcommands that write; the others have no use for an operator.
asio::awaitable<Status> run(const CellRegistry& registry, const Invocation& inv, const std::string& who,
                            std::string& out) {
  const std::string& s = inv.subcommand;
  if (s == "list") co_return co_await list(registry, inv, out);
  if (s == "show") co_return co_await show(registry, inv, out);
  if (s == "put") co_return co_await put(registry, inv, who, out);
  if (s == "bind") co_return co_await bind(registry, inv, who, out);
  if (s == "unbind") co_return co_await unbind(registry, inv, who, out);
  if (s == "route") co_return co_await route(registry, inv, out);
  if (s == "audit") co_return co_await audit(registry, inv, out);
  if (s == "pauses") co_return co_await pauses(registry, inv, out);
  if (s == "pause") co_return co_await pause(registry, inv, who, out);
  if (s == "resume") co_return co_await resume(registry, inv, who, out);
  if (s == "history") co_return co_await history(registry, inv, out);
  // parse lets through the words in its own list, so this is reached when a word is added there
  // without a branch here, or when an Invocation is built by hand.
  co_return std::unexpected(admin::AdminError::internal("unknown subcommand " + s));
}

}  // namespace mirvak::cellops
