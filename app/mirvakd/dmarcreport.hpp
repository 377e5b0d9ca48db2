// DMARC aggregate reporting: the observation flush into the store, the
// daily report run (one report per reported domain and UTC day, mailed
// through the submission pipeline), the discovery of each domain's DMARC
// record and of the report destinations it may be sent to, and the two
// periodic loops that drive them.
//
// Trust: the DMARC records and the consent records of report destinations
// come from DNS and are believed only as RFC 7489 says (a destination outside
// the reported domain must publish its consent); a report goes at most once
// per domain and day, decided by a claim in the store made before hand-over.
#pragma once

#include "mailauth/dmarc.hpp"
#include "mailauth/dmarc_aggregator.hpp"
#include "mailauth/dmarc_gen.hpp"
#include "net/resolver.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::daemon::dmarcreport {

// The TXT text at a name: all strings of all records joined with no
// separator; none when there is none, the lookup failed or it is not UTF-8.
class TxtLookup {
 public:
  virtual ~TxtLookup() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> txt(std::string name) const = 0;
};

// Hands a finished report message to the mail system.
class ReportSender {
 public:
  virtual ~ReportSender() = default;
  // Nothing, or the refusal text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::string from,
                                                                        std::vector<std::string> rcpts,
                                                                        std::string message) = 0;
};

// A ReportSender over any sender with the same `send` (the submission
// pipeline's msa::MsaReportSender in the daemon).
template <class Sender>
class SenderOf : public ReportSender {
 public:
  explicit SenderOf(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string from, std::vector<std::string> rcpts,
                                                                std::string message) override {
    co_return co_await sender_->send(std::move(from), std::move(rcpts), std::move(message));
  }

 private:
  std::shared_ptr<Sender> sender_;
};

// The daemon's lookup: one resolver, built once.
class LiveTxt : public TxtLookup {
 public:
  // The resolver of `config`, or the error text.
  static std::expected<std::shared_ptr<LiveTxt>, std::string> from_system(const net::ResolverConfig& config);
  explicit LiveTxt(std::shared_ptr<net::Resolver> resolver) : resolver_(std::move(resolver)) {}
  boost::asio::awaitable<std::optional<std::string>> txt(std::string name) const override;

 private:
  std::shared_ptr<net::Resolver> resolver_;
};

// A report destination: a mailbox and its size limit in bytes (0: none).
struct Destination {
  std::string mailbox;
  std::uint64_t size_limit = 0;
  friend bool operator==(const Destination&, const Destination&) = default;
};

// A rua URI split into its URI text and the size limit written after a "!"
// (digits, optionally k, m, g or t, powers of 1024; saturating); 0 and the
// whole text when there is no such suffix.
std::pair<std::string, std::uint64_t> split_size_limit(std::string_view uri);

// One observation of a day read back from the store.
struct StoredObservation {
  std::string domain;
  mailauth::DmarcObservation observation;
  std::uint64_t count = 0;
};

struct DomainRows {
  std::vector<mailauth::dmarc_gen::AggregateRow> rows;
  std::uint64_t messages = 0;  // saturating
};

// The observations by reported domain (byte order), rows in the order read.
std::map<std::string, DomainRows> group(const std::vector<StoredObservation>& observations);

struct FlushStats {
  std::uint64_t tuples = 0;
  std::uint64_t messages = 0;
  std::uint64_t retried = 0;
};

// Most tuples one flush transaction writes.
inline constexpr std::size_t kFlushChunk = 2000;

// Adds drained tuples to the store in transactions of at most kFlushChunk
// tuples; a failed transaction's tuples go back into the aggregator. The
// error of the last failed transaction when none succeeded (and there was
// something to write). Tuples whose domain is empty or holds a zero byte
// cannot be keyed or reported and are left out.
boost::asio::awaitable<std::expected<FlushStats, store::StoreError>> flush_dmarc_observations(
    const store::Store& store, mailauth::DmarcAggregator& aggregator, std::vector<mailauth::DmarcTuple> tuples);

// The day's observations of every reported domain, in key order; records
// that do not decode are skipped.
boost::asio::awaitable<std::expected<std::vector<StoredObservation>, store::StoreError>> dmarc_observations_for_day(
    const store::Store& store, std::uint64_t day);

struct RunSummary {
  std::uint64_t domains = 0;
  std::uint64_t sent = 0;
  std::uint64_t no_rua = 0;
  std::uint64_t below_floor = 0;
  std::uint64_t unauthorised = 0;
  std::uint64_t already_sent = 0;
  std::uint64_t over_cap = 0;
  std::uint64_t failures = 0;
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

// Most domains reported in one run.
inline constexpr std::size_t kMaxDomainsPerRun = 500;

class ReportJob {
 public:
  std::shared_ptr<const TxtLookup> txt;
  std::shared_ptr<ReportSender> sender;
  std::string org_name;
  std::string submitter;  // this server's host name
  std::string from;       // envelope sender and From of report mail
  std::string contact;    // the contact address in every report
  store::Store store;
  std::uint64_t min_messages = 1;

  // The DMARC record that governs `domain`: the domain's own, else that of
  // each parent down to its last two labels; none without a dot. With it the
  // domain that published it, which the report is about (its
  // policy_published domain, and the domain whose consent rules apply to its
  // destinations).
  struct Policy {
    mailauth::DmarcRecord record;
    std::string domain;
  };
  boost::asio::awaitable<std::optional<Policy>> policy_for(std::string domain) const;
  // At most two destinations of the record's rua list, in order, without
  // repeats: mailboxes in the domain (or below it) at once, others only with
  // their domain's consent record.
  boost::asio::awaitable<std::vector<Destination>> authorised_destinations(std::string domain,
                                                                          const mailauth::DmarcRecord& record) const;
  // Reports the UTC day `day` (Unix seconds / 86400); `now` is the claim
  // time. The error text when the day's observations cannot be read.
  boost::asio::awaitable<std::expected<RunSummary, std::string>> run_for_day(std::uint64_t day,
                                                                            std::uint64_t now) const;
};

// The loops, each running until the process ends. The flush pause has a
// floor of 5 seconds, the report interval one of `interval_floor_secs`
// (60 seconds; tests lower it to 1, a value of 0 acts as 1).
boost::asio::awaitable<void> run_flush_loop(store::Store store, std::shared_ptr<mailauth::DmarcAggregator> aggregator,
                                            std::uint64_t pause_secs);
boost::asio::awaitable<void> run_report_loop(std::shared_ptr<const ReportJob> job, std::uint64_t interval_secs,
                                             std::uint64_t interval_floor_secs = 60);

// One pass of the report loop at `now` (Unix seconds): the day before the
// current one, with the outcome logged. Nothing before the second day.
boost::asio::awaitable<void> report_pass(const ReportJob& job, std::uint64_t now);

}  // namespace mirvak::daemon::dmarcreport
