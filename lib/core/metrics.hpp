// Process-wide operational metrics and their Prometheus text exposition.
//
// Every metric is a static cell in this namespace, updated without locks from
// any thread and read only when the metrics endpoint is scraped:
//
//   metrics::MESSAGES_ACCEPTED.inc();              // counter: atomic add
//   metrics::set(metrics::CELL_PEERS, peers);      // gauge: atomic store
//   metrics::DELIVERY_LATENCY.observe(seconds);    // histogram
//
// The set of metrics is fixed; the two lists below are the single source of
// their static names, exposed names and help texts, in exposition order.
// metrics::render() writes them all, then the seven histograms, then the
// process gauges read from /proc/self.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core::metrics {

// All three classes below build their cells from this one type, so a single check covers them. The
// constant is true when the target can do 64-bit atomics without a lock for every object of the
// type. Where that needs a hidden lock inside the library, the build stops here. Otherwise inc(),
// set() and the reads would still compile, but a thread could block on a metric update in the
// middle of a hot path.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "metric cells must be lock-free atomics");

// A monotonically increasing count of events, starting at 0.
class Counter {
 public:
  // Being constexpr, this lets a namespace-scope Counter be constant-initialized: the 0 is in
  // place before any dynamic initializer runs. If a static object in another source file calls
  // inc() from its constructor, the counter goes to 1 and is still 1 when main starts, whatever
  // the order in which the files are initialized. It has to be written out, because the copy
  // constructor declared next suppresses the implicit default constructor.
  constexpr Counter() noexcept = default;
  // A copy would be a second cell, and increments made on it would not reach the one that is
  // scraped. With this line `auto c = MESSAGES_ACCEPTED;` does not compile, so code has to hold a
  // counter by reference or pointer. counter_name() depends on the same idea, since it takes the
  // address of a counter as its identity. Declaring the copy constructor also leaves the class
  // without an implicit move.
  Counter(const Counter&) = delete;
  // Assignment would replace a running total with another number. Prometheus treats a drop in a
  // counter as a process restart and would compute wrong rates from it. With assignment deleted
  // and no setter in the class, inc() is the one way to change the value.
  Counter& operator=(const Counter&) = delete;

  // fetch_add reads, adds and writes in one indivisible step, so concurrent calls are not lost:
  // from 5, an inc() and an inc(3) on two threads give 9 in either order. Relaxed ordering covers
  // this cell alone. It publishes nothing else the thread wrote, so a changed counter must not be
  // used as a signal that other data is ready. An n of 0 leaves the value as it was, and a sum
  // past 64 bits wraps around without undefined behaviour.
  void inc(std::uint64_t n = 1) noexcept { cell_.fetch_add(n, std::memory_order_relaxed); }
  // The load returns a whole 64-bit number, not a mix of old and new halves, though it may lag
  // behind increments running on other threads. Two counters read one after the other need not
  // match. For example, JMAP_WS_OPENED is read as 10, then one connection opens and eleven close,
  // and JMAP_WS_CLOSED is read as 11. Subtracting those as unsigned values gives a huge number
  // instead of a small negative one, so code taking differences has to allow for it.
  std::uint64_t value() const noexcept { return cell_.load(std::memory_order_relaxed); }

 private:
  // The explicit {0} matters: before C++20 a default-constructed std::atomic holds no defined
  // value, and the constexpr constructor above relies on every member being initialized. The total
  // lives in process memory and nothing here saves it, so it begins again at 0 after a restart.
  std::atomic<std::uint64_t> cell_{0};
};

// A level that its owner overwrites; 0 until first set.
class Gauge {
 public:
  // Constant initialization works here as it does for Counter, so a set() made during static
  // start-up is not overwritten by a later constructor call. The starting 0 cannot be told apart
  // from a stored 0. That matters for flags whose first state is 1, such as
  // SWITCH_DOMAIN_OVERLAY_NEVER_REFRESHED: the cell reads 0 until its owner has stored the 1,
  // because the lists below carry no initial values.
  constexpr Gauge() noexcept = default;
  // A level stored into a copy would be lost when the copy goes away, while the exposed gauge kept
  // its old value. This is also why the free function metrics::set takes a Gauge&: changed to take
  // the gauge by value, its calls on the static gauges would stop compiling instead of silently
  // updating a temporary.
  Gauge(const Gauge&) = delete;
  // Together with the lack of a constructor from a number, this rules out both `CELL_PEERS =
  // other_gauge` and `CELL_PEERS = 5`. Writes go through set(), which keeps the memory order used
  // for them in one place.
  Gauge& operator=(const Gauge&) = delete;

  // The store replaces the old level outright. There is no add or subtract, so the owner has to
  // keep the true figure elsewhere and publish it whole. Building an increment from set(value() +
  // 1) loses updates: two threads both read 4 and both store 5, although two things happened. The
  // argument is unsigned, so a signed -1 arrives as 18446744073709551615 and a fraction such as
  // 2.9 arrives as 2; callers should clamp or round before the call.
  void set(std::uint64_t v) noexcept { cell_.store(v, std::memory_order_relaxed); }
  // This returns some level that was stored whole, or the initial 0, but possibly not the newest
  // one. Relaxed stores to different gauges carry no order between them, so a reader may see a new
  // BLOB_GC_PENDING beside an old BLOB_GC_COUNT_CAPPED even if one thread stored both in turn.
  // Code that needs a matching pair has to get it from the owner of the figures and not from the
  // gauges.
  std::uint64_t value() const noexcept { return cell_.load(std::memory_order_relaxed); }

 private:
  // The cell is the same as Counter's; what differs is the operation offered on it. Keeping two
  // classes lets the compiler reject metrics::set() on a running total and inc() on a level, which
  // one shared cell class would let through.
  std::atomic<std::uint64_t> cell_{0};
};

// Stores `value` into `gauge`, unchanged. Never fails.
inline void set(Gauge& gauge, std::uint64_t value) noexcept { gauge.set(value); }

// A fixed-bucket latency histogram. Observations are in seconds; each bucket
// cell counts only what fell into it (rendering accumulates), the sum is kept
// in whole microseconds.
class Histogram {
 public:
  // Upper bounds of the finite buckets, in seconds, ascending.
  static constexpr std::array<double, 22> kBounds{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 0.75, 1,
      1.5,   2,      2.5,   3,    4,     5,    7.5, 10,  15,  20,   30};
  // Index of the overflow cell (everything above the last bound, and NaN).
  static constexpr std::size_t kOverflow = kBounds.size();

  // This zeroes 23 bucket cells, the sum and the count, 25 cells of 64 bits in all. As it is
  // constexpr, a static histogram is ready before any dynamic initializer runs and can be observed
  // during start-up. kBounds is a static member, so the bounds are shared by all histograms and
  // take no space in each object.
  constexpr Histogram() noexcept = default;
  // A copy would have to read 25 cells one by one while other threads go on observing, so it could
  // hold a bucket from before an observation and a count from after it. Pass histograms by
  // reference. Code that wants figures to work on should read single cells through the accessors
  // and accept that they may be slightly out of step.
  Histogram(const Histogram&) = delete;
  // The class offers no reset: its cells run from the start of the process. Overwriting them from
  // another histogram could make buckets and count go backwards between two scrapes, and
  // Prometheus would take that for a restart.
  Histogram& operator=(const Histogram&) = delete;

  // Records one observation. Values at or below the first bound (zero and
  // negative ones included) land in the first bucket; values above the last
  // bound and NaN land in the overflow cell. The sum grows by the value in
  // whole microseconds (nothing for negative or NaN values) and stays at the
  // largest 64-bit value rather than wrapping. Lock-free.
  void observe(double seconds) noexcept;

  // Appends the exposition of this histogram under `name`: a TYPE line,
  // cumulative bucket lines for each bound and +Inf, then _sum and _count.
  void render(std::string_view name, std::string& out) const;

  // Relaxed reads of single cells.
  std::uint64_t bucket(std::size_t index) const noexcept {
    // The index must be from 0 to kOverflow, which is 22. std::array's operator[] does not check
    // it, so 23 is undefined behaviour and not a zero. The result is the cell's own count and not
    // the cumulative one that the exposition shows. An observation of 0.6 s lies between the
    // bounds 0.5 (index 8) and 0.75 (index 9) and is counted in bucket(9) alone; the cumulative
    // figure for the bound 0.75 is the sum of bucket(0) to bucket(9).
    return buckets_[index].load(std::memory_order_relaxed);
  }
  // The unit differs from observe(), which takes seconds: an observation of 2.5 adds 2500000 here,
  // so divide by 1000000 to get seconds back. For a mean, check count() first, because an integer
  // division by a count of 0 is undefined behaviour. A mean is also pulled down by negative
  // observations, which are recorded in a bucket but add nothing to the sum. The upper limit
  // equals more than 500000 years of latency, so ordinary durations do not come near it.
  std::uint64_t sum_micros() const noexcept { return sum_micros_.load(std::memory_order_relaxed); }
  // This is a cell of its own and not a total worked out from the buckets. While another thread is
  // inside observe(), the count and the sum of the buckets can differ by the observations still
  // being recorded. Tests may compare the two once the observing threads have finished, but
  // running code should not assert that they are equal.
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  // The extra cell is the overflow one: 22 bounds give 23 cells, where cell i belongs to
  // kBounds[i] and cell 22 has no finite bound. The size follows kBounds, but the 22 in the type
  // of kBounds is written by hand. Adding a bound without raising it fails to compile, while
  // removing one without lowering it compiles and leaves a trailing 0.0, which breaks the
  // ascending order. The empty braces zero every cell; without them the atomics would have no
  // defined value before C++20.
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  // Whole microseconds keep the sum exact under integer addition, however large it has grown. A
  // double holding 10000000000 seconds can step only by about 2 microseconds, so short latencies
  // would be rounded away. Staying at the largest value is more than a bare fetch_add can do,
  // since that wraps to a small number. Any change to how observe() updates this cell has to keep
  // the check against the remaining room and still not lose concurrent additions.
  std::atomic<std::uint64_t> sum_micros_{0};
  // Keeping the number of observations apart makes count() a single load instead of a walk over 23
  // cells. The price is that it moves separately from the buckets. In the Prometheus format the
  // +Inf bucket and _count of one histogram are meant to agree, so code that writes both should
  // take them from the same reading and not from this cell and the buckets in turn.
  std::atomic<std::uint64_t> count_{0};
};

// The metrics rendered first, in exposition order: counters, and two levels
// (spam model sizes) that are written in the gauge shape at their place here.
// Each entry is (static name, exposed name, help text).
#define MIRVAK_METRICS_FIRST_LIST(COUNTER, LEVEL) \
  COUNTER(MESSAGES_ACCEPTED, "mirvak_messages_accepted_total", "Messages accepted at SMTP (250 issued)") \
  COUNTER(MESSAGES_DELIVERED, "mirvak_messages_delivered_total", "Per-recipient successful deliveries") \
  COUNTER(DELIVERY_FAILURES, "mirvak_delivery_failures_total", "Delivery attempts that tempfailed") \
  COUNTER(IMAP_FETCHES, "mirvak_imap_fetches_total", "IMAP FETCH commands served") \
  COUNTER(JMAP_CALLS, "mirvak_jmap_calls_total", "JMAP method calls served") \
  COUNTER(POP3_RETR, "mirvak_pop3_retr_total", "POP3 RETR commands served") \
  COUNTER(P11_ENCRYPTED, "mirvak_p11_encrypted_total", "Messages stored encrypted to the recipient's own keys (arch P11)") \
  COUNTER(P11_NO_KEY, "mirvak_p11_no_key_total", "Deliveries to an opted-in account with no usable public key") \
  COUNTER(P11_REFUSED, "mirvak_p11_refused_total", "Deliveries refused because required encryption could not be performed") \
  COUNTER(PARSER_PANICS, "mirvak_parser_panics_total", "Header/MIME parses that panicked and were contained") \
  COUNTER(ALARM_SENT, "mirvak_alarm_sent_total", "Calendar alarm reminders handed to the outbound queue") \
  COUNTER(ALARM_DROPPED_STALE, "mirvak_alarm_dropped_stale_total", "Alarms whose moment passed before the catch-up window (sustained = falling behind)") \
  COUNTER(ALARM_REFUSED, "mirvak_alarm_refused_total", "Recurrence series whose alarms could not be worked out, so nothing was sent") \
  COUNTER(ALARM_NOT_CLAIMED, "mirvak_alarm_not_claimed_total", "Due alarms another frontend claimed first (expected on a multi-frontend cell)") \
  COUNTER(ALARM_SEND_ERRORS, "mirvak_alarm_send_errors_total", "Alarms claimed but not queued; the reminder is gone, not retried (alert on this)") \
  COUNTER(ALARM_INDEX_ERRORS, "mirvak_alarm_index_errors_total", "Calendar writes whose alarm schedule could not be updated") \
  COUNTER(SPAM_SCORED, "mirvak_spam_scored_total", "Messages a usable spam model had an opinion about") \
  COUNTER(SPAM_FILED, "mirvak_spam_filed_total", "Deliveries the classifier moved to Junk") \
  COUNTER(SPAM_TRAINED, "mirvak_spam_trained_total", "Training examples recorded (a no-op re-mark is not one)") \
  COUNTER(UNDELETE_RESTORED, "mirvak_undelete_restored_total", "Purged messages a user put back") \
  COUNTER(UNDELETE_SWEPT, "mirvak_undelete_swept_total", "Recovery records released past their retention window or cap") \
  COUNTER(SPAM_TRAP_HITS, "mirvak_spam_trap_hits_total", "Messages delivered to a spam trap and trained as spam") \
  COUNTER(SPAM_SUPPRESSED_REPLY, "mirvak_spam_suppressed_reply_total", "Spam filings suppressed because the recipient had written to the sender") \
  COUNTER(SPAM_MODEL_ERRORS, "mirvak_spam_model_errors_total", "Spam model refreshes that failed or were refused (alert on this)") \
  LEVEL(SPAM_VOCABULARY, "mirvak_spam_vocabulary", "Largest tenant spam vocabulary at the last refresh") \
  LEVEL(SPAM_OVERLAYS, "mirvak_spam_overlays", "Per-account spam overlays held at the last refresh") \
  COUNTER(SPAM_OVERLAYS_REFUSED, "mirvak_spam_overlays_refused_total", "Tenants served the shared model because overlays exceeded their bounds (alert on this)") \
  COUNTER(GROUP_EXPANDED, "mirvak_group_expanded_total", "Messages that reached a distribution group and fanned out") \
  COUNTER(GROUP_MEMBERS_SKIPPED, "mirvak_group_members_skipped_total", "Group expansions that left at least one member out (alert on this)") \
  COUNTER(SMARTHOST_RELAYED, "mirvak_smarthost_relayed_total", "Outbound messages sent to an explicit next hop instead of the recipient's MX") \
  COUNTER(SMARTHOST_LOOPS, "mirvak_smarthost_loops_total", "Messages bounced because an explicit next hop would have looped (alert on any)") \
  COUNTER(OUTBOUND_TLS_FALLBACK, "mirvak_outbound_tls_fallback_total", "Outbound deliveries completed in cleartext after an opportunistic STARTTLS handshake failed") \
  COUNTER(OUTBOUND_TLS_FAILED_NO_FALLBACK, "mirvak_outbound_tls_failed_no_fallback_total", "Opportunistic STARTTLS failures deferred because cleartext fallback is switched off") \
  COUNTER(IMAP_PROXIED, "mirvak_imap_proxied_total", "IMAP sessions carried to the cell that owns the account") \
  COUNTER(IMAP_PROXY_ERRORS, "mirvak_imap_proxy_errors_total", "IMAP proxy attempts that could not reach the owning cell (alert)") \
  COUNTER(POP3_PROXIED, "mirvak_pop3_proxied_total", "POP3 sessions carried to the cell that owns the account") \
  COUNTER(POP3_PROXY_ERRORS, "mirvak_pop3_proxy_errors_total", "POP3 proxy attempts that could not reach the owning cell (alert)") \
  COUNTER(SIEVE_PROXIED, "mirvak_sieve_proxied_total", "ManageSieve sessions carried to the cell that owns the account") \
  COUNTER(SIEVE_PROXY_ERRORS, "mirvak_sieve_proxy_errors_total", "ManageSieve proxy attempts that could not reach the owning cell (alert)") \
  COUNTER(CELL_RELAYED, "mirvak_cell_relayed_total", "Messages relayed to the cell that owns the recipient's domain") \
  COUNTER(MAIL_AV_CLEAN, "mirvak_mail_av_clean_total", "Mail-path AV scans that answered clean") \
  COUNTER(MAIL_AV_INFECTED, "mirvak_mail_av_infected_total", "Messages refused on an AV detection (either direction)") \
  COUNTER(MAIL_AV_ERRORS, "mirvak_mail_av_errors_total", "Mail-path AV scans with no verdict (failed open)") \
  COUNTER(OUTBOUND_CAP_REFUSED, "mirvak_outbound_cap_refused_total", "Submissions refused by the per-account outbound caps") \
  COUNTER(OUTBOUND_AUTO_LOCKED, "mirvak_outbound_auto_locked_total", "Accounts auto-locked for outbound abuse by this process") \
  COUNTER(GENERATED_MAIL_REFUSED, "mirvak_generated_mail_refused_total", "Messages the server made or passed on for an account or group (vacation replies, redirects, forwards) refused because its domain is not proved and held by its tenant") \
  COUNTER(MAIL_AV_SKIPPED, "mirvak_mail_av_skipped_total", "Messages over the scan budget, delivered unscanned") \
  COUNTER(SETTINGS_CACHE_HITS, "mirvak_settings_cache_hits_total", "Settings layer reads answered from the in-process cache") \
  COUNTER(SETTINGS_CACHE_MISSES, "mirvak_settings_cache_misses_total", "Settings layer reads that went to the database") \
  COUNTER(SETTINGS_CACHE_EVICTIONS, "mirvak_settings_cache_evictions_total", "Times the settings layer cache was cleared for overflow") \
  COUNTER(WEBHOOK_QUEUED, "mirvak_webhook_queued_total", "Webhook deliveries staged inside the transaction that committed the event") \
  COUNTER(WEBHOOK_DELIVERED, "mirvak_webhook_delivered_total", "Webhook deliveries a receiver acknowledged with 2xx") \
  COUNTER(WEBHOOK_FAILED, "mirvak_webhook_failed_total", "Webhook attempts that will be retried (expected traffic; watch as a rate against delivered)") \
  COUNTER(WEBHOOK_ABANDONED, "mirvak_webhook_abandoned_total", "Webhook deliveries given up on — a subscriber has silently stopped receiving events (alert)") \
  COUNTER(WEBHOOK_REFUSED, "mirvak_webhook_refused_total", "Webhook deliveries not sent because the URL resolved inside a private network — DNS rebinding or a re-pointed endpoint (alert)") \
  COUNTER(WEBHOOK_DROPPED, "mirvak_webhook_dropped_total", "Events that could not be staged at all (oversize payload, or an endpoint snapshot never read) — these are lost, not delayed") \
  COUNTER(SWITCH_DOMAIN_SWEEP_FAILURES, "mirvak_switch_domain_sweep_failures_total", "Domain switch-overlay sweeps that refused to publish, leaving the previous overlay in force (alert)") \
  COUNTER(RBL_LISTED, "mirvak_rbl_listed_total", "SMTP sources a DNSBL listed") \
  COUNTER(RBL_CLEAN, "mirvak_rbl_clean_total", "SMTP sources every DNSBL answered clean for") \
  COUNTER(RBL_ERRORS, "mirvak_rbl_errors_total", "DNSBL checks that could not be answered (failed open)") \
  COUNTER(RBL_REFUSED, "mirvak_rbl_refused_total", "MAIL commands refused on a DNSBL listing (enforce mode)") \
  COUNTER(DELIVERY_BATCHES, "mirvak_delivery_batches_total", "Group-commit delivery transactions committed") \
  COUNTER(DELIVERY_BATCH_ITEMS, "mirvak_delivery_batch_items_total", "Deliveries carried by group-commit transactions") \
  COUNTER(PUSH_NOTIFIES, "mirvak_push_notifies_total", "Mailbox-change signals queued to the push bus") \
  COUNTER(PUSH_DROPS, "mirvak_push_drops_total", "Push signals dropped (queue full or bus down; advisory)") \
  COUNTER(PUSH_WAKEUPS, "mirvak_push_wakeups_total", "Push subscriber wakeups (IMAP IDLE + JMAP eventsource)") \
  COUNTER(JMAP_WS_OPENED, "mirvak_jmap_ws_opened_total", "JMAP WebSocket connections accepted (RFC 8887)") \
  COUNTER(JMAP_WS_CLOSED, "mirvak_jmap_ws_closed_total", "JMAP WebSocket connections ended (live = opened - closed)") \
  COUNTER(JMAP_WS_REVOKED, "mirvak_jmap_ws_revoked_total", "JMAP WebSocket connections closed because the credential stopped being valid") \
  COUNTER(JMAP_WS_PUSHES, "mirvak_jmap_ws_pushes_total", "StateChange notifications sent over a JMAP WebSocket") \
  COUNTER(JMAP_WS_PUSH_DROPS, "mirvak_jmap_ws_push_drops_total", "StateChange notifications dropped because the client was not reading") \
  COUNTER(BATCH_QUEUE_DEPTH_SUM, "mirvak_batch_queue_depth_item_sum_total", "Sum of shard queue depths sampled once per worker cycle") \
  COUNTER(BATCH_CYCLES, "mirvak_batch_cycles_total", "Batcher worker cycles (queue-depth samples)") \
  COUNTER(BATCH_RESIZES, "mirvak_batch_resizes_total", "Times the batcher supervisor changed the active worker count") \
  COUNTER(BATCH_GROUP_SPLITS, "mirvak_batch_group_splits_total", "Delivery groups stored in two halves because their transaction ran past the time limit (a loaded machine or a slow store)") \
  COUNTER(MBOX_COUNT_FALLBACKS, "mirvak_mbox_count_fallbacks_total", "Mailbox-count reads that fell back to a uid range scan") \
  COUNTER(THREAD_MERGES, "mirvak_thread_merges_total", "Conversation threads folded into one by an arriving message") \
  COUNTER(THREAD_MERGES_DECLINED, "mirvak_thread_merges_declined_total", "Thread merges refused because the rewrite would exceed its transaction bound") \
  COUNTER(MBOX_THREAD_COUNT_UNBOUNDED, "mirvak_mbox_thread_count_unbounded_total", "Mailbox totalThreads answers that fell back to the Email counts") \
  COUNTER(RCPT_FAIL_LIMITED, "mirvak_rcpt_fail_limited_total", "Unknown-recipient RCPT rejections tarpitted (enumeration throttle)") \
  COUNTER(BLOB_GC_DEFERRED, "mirvak_blob_gc_deferred_total", "Blob objects tombstoned for deferred GC (backup grace)") \
  COUNTER(BLOB_GC_DELETED, "mirvak_blob_gc_deleted_total", "Blob objects deleted by the deferred-GC sweeper") \
  COUNTER(BLOB_GC_RESURRECTED, "mirvak_blob_gc_resurrected_total", "Blobs re-referenced across their own GC delete (dangling ref; alert)") \
  COUNTER(LINK_AV_INFECTED, "mirvak_link_av_infected_total", "Link-attachment downloads refused: the file matched a malware signature") \
  COUNTER(LINK_AV_UNAVAILABLE, "mirvak_link_av_unavailable_total", "Link-attachment downloads refused: no malware verdict and fail-open is off") \
  COUNTER(LINK_AV_FAIL_OPEN_SERVED, "mirvak_link_av_fail_open_served_total", "Link-attachments served with NO malware verdict because fail-open is on") \
  COUNTER(LINK_DOWNLOAD_CAP_REFUSED, "mirvak_link_download_cap_refused_total", "Link-attachment downloads refused because the link hit links.max_downloads") \
  COUNTER(LINK_PASSWORD_REFUSED, "mirvak_link_password_refused_total", "Wrong passwords on a password-protected link (the guesser holds a valid URL)") \
  COUNTER(LINK_PASSWORD_THROTTLED, "mirvak_link_password_throttled_total", "Link password attempts refused unread: the source was over its guess budget") \
  COUNTER(LINK_PROXY_BUSY, "mirvak_link_proxy_busy_total", "Downloads for another cell refused at once because every cross-cell proxy slot was in use") \
  COUNTER(LINK_DOWNLOAD_CUT, "mirvak_link_download_cut_total", "Link-attachment downloads cut off before their end: the file failed its digest check while being sent") \
  COUNTER(IMAP_SEND_STALLED, "mirvak_imap_send_stalled_total", "IMAP sessions closed because the client took none of an answer for MIRVAK_IMAP_SEND_TIMEOUT_SECS") \
  COUNTER(HTTP_SEND_STALLED, "mirvak_http_send_stalled_total", "HTTP responses (downloads, DAV GET, API answers) cut off because the client took none of them for MIRVAK_HTTP_WRITE_TIMEOUT_SECS") \
  COUNTER(IMAP_LITERAL_SLOW, "mirvak_imap_literal_slow_total", "IMAP sessions closed because an APPEND literal came slower than MIRVAK_IMAP_LITERAL_DEADLINE_SECS and MIRVAK_IMAP_LITERAL_MIN_RATE allow") \
  COUNTER(BODY_MEMORY_REFUSED, "mirvak_body_memory_refused_total", "IMAP APPENDs and FETCHes, JMAP part downloads and SMTP messages refused for want of room in the body memory budget (MIRVAK_BODY_MEMORY_BYTES)") \
  COUNTER(BODY_MEMORY_ACCOUNT_REFUSED, "mirvak_body_memory_account_refused_total", "IMAP APPENDs and FETCHes and JMAP part downloads refused because the account held its share of the body memory budget (MIRVAK_BODY_MEMORY_ACCOUNT_BYTES)") \
  COUNTER(BODY_ANSWER_SLOW, "mirvak_body_answer_slow_total", "IMAP FETCH answers and JMAP part downloads holding room in the body memory budget whose client was cut off for taking them slower than MIRVAK_BODY_MEMORY_MIN_RATE allows") \
  COUNTER(SMTP_SPOOL_FULL, "mirvak_smtp_spool_full_total", "SMTP messages refused because the body spool held MIRVAK_SMTP_SPOOL_MAX_BYTES") \
  COUNTER(CRED_CACHE_HITS, "mirvak_cred_cache_hits_total", "Credential verifications answered from the verified-credential cache") \
  COUNTER(CRED_CACHE_MISSES, "mirvak_cred_cache_misses_total", "Credential verifications that ran argon2 (cache miss or disabled)") \
  COUNTER(AUTH_HASH_BUSY, "mirvak_auth_hash_busy_total", "Password checks answered try-later unhashed: the hashing pool could not start them within MIRVAK_AUTH_HASH_WAIT_MS") \
  COUNTER(AUTH_HASH_BUSY_IMAP, "mirvak_auth_hash_busy_imap_total", "Of those, the checks of imap logins") \
  COUNTER(AUTH_HASH_BUSY_POP3, "mirvak_auth_hash_busy_pop3_total", "Of those, the checks of pop3 logins") \
  COUNTER(AUTH_HASH_BUSY_SMTP, "mirvak_auth_hash_busy_smtp_total", "Of those, the checks of smtp logins") \
  COUNTER(AUTH_HASH_BUSY_JMAP, "mirvak_auth_hash_busy_jmap_total", "Of those, the checks of jmap logins") \
  COUNTER(AUTH_HASH_BUSY_MANAGESIEVE, "mirvak_auth_hash_busy_managesieve_total", "Of those, the checks of managesieve logins") \
  COUNTER(AUTH_HASH_BUSY_DAV, "mirvak_auth_hash_busy_dav_total", "Of those, the checks of dav logins") \
  COUNTER(AUTH_HASH_RESERVED, "mirvak_auth_hash_reserved_total", "Password checks queued in the pool's reserve: accounts without recent failures, or a network the account logged in from") \
  COUNTER(CONN_CAP_REFUSED_SMTP, "mirvak_connections_refused_smtp_total", "smtp connections refused at the server-wide cap MIRVAK_SMTP_MAX_CONNECTIONS") \
  COUNTER(CONN_CAP_REFUSED_IMAP, "mirvak_connections_refused_imap_total", "imap connections refused at the server-wide cap MIRVAK_IMAP_MAX_CONNECTIONS") \
  COUNTER(CONN_CAP_REFUSED_POP3, "mirvak_connections_refused_pop3_total", "pop3 connections refused at the server-wide cap MIRVAK_POP3_MAX_CONNECTIONS") \
  COUNTER(CONN_CAP_REFUSED_MANAGESIEVE, "mirvak_connections_refused_managesieve_total", "managesieve connections refused at the server-wide cap MIRVAK_MANAGESIEVE_MAX_CONNECTIONS") \
  COUNTER(CONN_CAP_REFUSED_HTTP, "mirvak_connections_refused_http_total", "http connections refused at the server-wide cap MIRVAK_HTTP_MAX_CONNECTIONS") \
  COUNTER(ADDR_CAP_REFUSED_SMTP, "mirvak_connections_refused_per_address_smtp_total", "smtp connections refused at the per-address cap") \
  COUNTER(ADDR_CAP_REFUSED_IMAP, "mirvak_connections_refused_per_address_imap_total", "imap connections refused at the per-address cap") \
  COUNTER(ADDR_CAP_REFUSED_POP3, "mirvak_connections_refused_per_address_pop3_total", "pop3 connections refused at the per-address cap") \
  COUNTER(ADDR_CAP_REFUSED_MANAGESIEVE, "mirvak_connections_refused_per_address_managesieve_total", "managesieve connections refused at the per-address cap") \
  COUNTER(ADDR_CAP_REFUSED_HTTP, "mirvak_connections_refused_per_address_http_total", "http connections refused at the per-address cap") \
  COUNTER(ACCOUNT_CAP_REFUSED_IMAP, "mirvak_sessions_refused_per_account_imap_total", "imap logins refused at the per-account session limit") \
  COUNTER(ACCOUNT_CAP_REFUSED_POP3, "mirvak_sessions_refused_per_account_pop3_total", "pop3 logins refused at the per-account session limit") \
  COUNTER(ACCOUNT_CAP_REFUSED_MANAGESIEVE, "mirvak_sessions_refused_per_account_managesieve_total", "managesieve logins refused at the per-account session limit") \
  COUNTER(ACCOUNT_CAP_REFUSED_HTTP, "mirvak_sessions_refused_per_account_http_total", "http requests refused: the account's requests held MIRVAK_HTTP_CONNS_PER_ACCOUNT connections") \
  COUNTER(PRELOGIN_DEADLINE_CLOSED_IMAP, "mirvak_prelogin_deadline_closed_imap_total", "imap connections closed for not logging in within MIRVAK_PRELOGIN_DEADLINE_SECS") \
  COUNTER(PRELOGIN_DEADLINE_CLOSED_POP3, "mirvak_prelogin_deadline_closed_pop3_total", "pop3 connections closed for not logging in within MIRVAK_PRELOGIN_DEADLINE_SECS") \
  COUNTER(PRELOGIN_DEADLINE_CLOSED_MANAGESIEVE, "mirvak_prelogin_deadline_closed_managesieve_total", "managesieve connections closed for not logging in within MIRVAK_PRELOGIN_DEADLINE_SECS") \
  COUNTER(LOGIN_RESERVE_CLOSED_IMAP, "mirvak_login_reserve_closed_imap_total", "imap connections taken from the part of the cap kept for logins and closed for not logging in within 5 s") \
  COUNTER(LOGIN_RESERVE_CLOSED_POP3, "mirvak_login_reserve_closed_pop3_total", "pop3 connections taken from the part of the cap kept for logins and closed for not logging in within 5 s") \
  COUNTER(LOGIN_RESERVE_CLOSED_MANAGESIEVE, "mirvak_login_reserve_closed_managesieve_total", "managesieve connections taken from the part of the cap kept for logins and closed for not logging in within 5 s") \
  COUNTER(LOGIN_RESERVE_CLOSED_HTTP, "mirvak_login_reserve_closed_http_total", "http connections taken from the part of the cap kept for logins and closed after an answer to a request that was not authenticated") \
  COUNTER(HTTP_UNAUTH_IDLE_CLOSED, "mirvak_http_unauth_idle_closed_total", "http connections that carried no authenticated request closed after MIRVAK_HTTP_UNAUTH_IDLE_SECS without a request") \
  COUNTER(TENANT_CAP_REFUSED_IMAP, "mirvak_sessions_refused_per_tenant_imap_total", "imap logins refused: the account's tenant held its share of MIRVAK_IMAP_MAX_CONNECTIONS") \
  COUNTER(TENANT_CAP_REFUSED_POP3, "mirvak_sessions_refused_per_tenant_pop3_total", "pop3 logins refused: the account's tenant held its share of MIRVAK_POP3_MAX_CONNECTIONS") \
  COUNTER(TENANT_CAP_REFUSED_MANAGESIEVE, "mirvak_sessions_refused_per_tenant_managesieve_total", "managesieve logins refused: the account's tenant held its share of MIRVAK_MANAGESIEVE_MAX_CONNECTIONS") \
  COUNTER(TENANT_CAP_REFUSED_HTTP, "mirvak_sessions_refused_per_tenant_http_total", "http requests (JMAP, DAV, self-service) and JMAP event streams and WebSocket connections refused: the account's tenant held its share of MIRVAK_HTTP_MAX_CONNECTIONS") \
  COUNTER(LOGIN_ADDR_CAP_REFUSED_IMAP, "mirvak_sessions_refused_per_address_imap_total", "imap logins refused: the client address held MIRVAK_IMAP_SESSIONS_PER_IP logged-in sessions") \
  COUNTER(PENDING_ADDR_CAP_REFUSED_POP3, "mirvak_connections_refused_not_logged_in_pop3_total", "pop3 connections refused: the client address held MIRVAK_POP3_UNAUTH_CONNS_PER_IP connections not logged in") \
  COUNTER(PENDING_ADDR_CAP_REFUSED_MANAGESIEVE, "mirvak_connections_refused_not_logged_in_managesieve_total", "managesieve connections refused: the client address held MIRVAK_MANAGESIEVE_UNAUTH_CONNS_PER_IP connections not logged in") \
  COUNTER(PENDING_ADDR_CAP_REFUSED_HTTP, "mirvak_connections_refused_not_logged_in_http_total", "http connections refused: the client address held MIRVAK_HTTP_UNAUTH_CONNS_PER_IP connections that carried no authenticated request") \
  COUNTER(SMTP_MAIL_DEADLINE_CLOSED, "mirvak_smtp_mail_deadline_closed_total", "SMTP sessions closed for moving no mail on (no transaction begun, no recipient or message received) within MIRVAK_SMTP_MAIL_DEADLINE_SECS") \
  COUNTER(JMAP_EVENTSOURCE_REFUSED, "mirvak_jmap_eventsource_refused_total", "JMAP event streams refused: the account or its tenant held all it may") \
  COUNTER(JMAP_WEBSOCKET_REFUSED, "mirvak_jmap_websocket_refused_total", "JMAP WebSocket connections refused: the account or its tenant held all it may") \
  COUNTER(SMTP_TRANSACTION_DEADLINE_CLOSED, "mirvak_smtp_transaction_deadline_closed_total", "SMTP sessions closed for not beginning the data of a message within MIRVAK_SMTP_TRANSACTION_DEADLINE_SECS of the first MAIL since the last message") \
  COUNTER(SMTP_JUNK_CLOSED, "mirvak_smtp_junk_closed_total", "SMTP sessions closed for sending more than MIRVAK_SMTP_JUNK_COMMAND_LIMIT commands that moved no mail on") \
  COUNTER(AUTH_FAILURES, "mirvak_auth_failures_total", "Logins refused for a wrong name or password, or under a password lock") \
  COUNTER(AUTH_LOCKS, "mirvak_auth_locks_total", "Password locks: a login name locked for logins from one network after repeated failed logins") \
  COUNTER(LDAP_LOGINS, "mirvak_ldap_logins_total", "Logins authenticated against an external directory") \
  COUNTER(LDAP_PROVISIONED, "mirvak_ldap_provisioned_total", "Accounts created on a first successful directory bind") \
  COUNTER(LDAP_UNAVAILABLE, "mirvak_ldap_unavailable_total", "Logins deferred because the directory could not be consulted") \
  COUNTER(CELL_ROUTE_STALE, "mirvak_cell_route_stale_total", "Route lookups refused because the cell map was too stale to answer 'local'") \
  COUNTER(CELL_AUDIT_ERRORS, "mirvak_cell_audit_errors_total", "Fencing audits that could not complete — the cell gauges below are stale") \
  COUNTER(CELL_WRITE_PAUSED, "mirvak_cell_write_paused_total", "Writes refused because a tenant move is holding the domain still") \
  COUNTER(RELAY_RCPT_REFUSED, "mirvak_relay_rcpt_refused_total", "Recipients refused by a relay because the owning cell's digest lacks them (backscatter prevented)") \
  COUNTER(RELAY_RCPT_UNVERIFIABLE, "mirvak_relay_rcpt_unverifiable_total", "Recipients tempfailed by a relay because no fresh digest was available")

// The gauges, in exposition order.
#define MIRVAK_METRICS_GAUGES(GAUGE) \
  GAUGE(BATCH_ACTIVE_WORKERS, "mirvak_batch_active_workers", "Delivery batcher workers currently receiving traffic") \
  GAUGE(BLOB_GC_PENDING, "mirvak_blob_gc_pending", "Blob objects tombstoned and awaiting their grace before deletion") \
  GAUGE(BLOB_GC_DUE, "mirvak_blob_gc_due", "Tombstones already PAST their grace and still not swept — the sweeper is behind") \
  GAUGE(BLOB_GC_COUNT_CAPPED, "mirvak_blob_gc_count_capped", "1 when the tombstone count hit its walk budget, so the two counts above are floors") \
  GAUGE(FTS_PENDING_MESSAGES, "mirvak_fts_pending_messages", "Stored messages whose full-text postings this process's background indexer still owes (searches read them directly until then)") \
  GAUGE(CELL_MAP_AGE_SECONDS, "mirvak_cell_map_age_seconds", "Age of this cell's copy of the cell map (gauge)") \
  GAUGE(CELL_PEERS, "mirvak_cell_peers", "Cells other than this one in the map (gauge)") \
  GAUGE(CELL_FENCED_DOMAINS, "mirvak_cell_fenced_domains", "Domains held here that the map binds elsewhere (gauge)") \
  GAUGE(CELL_MAP_NEVER_SYNCED, "mirvak_cell_map_never_synced", "1 when peers exist and the map has never been synced (gauge)") \
  GAUGE(SWITCH_DOMAIN_OVERLAY, "mirvak_switch_domain_overlay", "Domains whose own protocol-switch policy is in force; zero is the ordinary state and not a fault") \
  GAUGE(SWITCH_DOMAIN_OVERLAY_AGE_SECONDS, "mirvak_switch_domain_overlay_age_seconds", "Seconds since the domain switch overlay was last replaced — read with the never-refreshed flag") \
  GAUGE(SWITCH_DOMAIN_OVERLAY_NEVER_REFRESHED, "mirvak_switch_domain_overlay_never_refreshed", "1 until the first domain sweep completes, so the age above cannot read as fresh") \
  GAUGE(DNS_ZONES_SERVED, "mirvak_dns_zones_served", "Authoritative DNS zones this process is answering for, including any held from a previous build; a DROP is a domain that has stopped being served") \
  GAUGE(DNS_ZONES_STALE, "mirvak_dns_zones_stale", "Zones being answered from a PREVIOUS build because this one could not produce them (unreadable registry row, unreadable child key, signing failure with a DS published) — the data is still valid, but it has stopped tracking the control plane") \
  GAUGE(STORE_REFUSING_WRITES, "mirvak_store_refusing_writes", "1 while the store refuses writes because a write to its disk failed (a full disk); 0 again once a probe write succeeds") \
  GAUGE(STORE_MERGE_POSTPONED_BYTES, "mirvak_store_merge_postponed_bytes", "While a merge of the store's tables waits for room: the free space it needs to start (its input, the write floor and a headroom); 0 when none waits") \
  GAUGE(CONNECTIONS_SMTP, "mirvak_connections_smtp", "SMTP connections open (inbound and submission), under MIRVAK_SMTP_MAX_CONNECTIONS") \
  GAUGE(CONNECTIONS_IMAP, "mirvak_connections_imap", "IMAP connections open, under MIRVAK_IMAP_MAX_CONNECTIONS") \
  GAUGE(CONNECTIONS_POP3, "mirvak_connections_pop3", "POP3 connections open, under MIRVAK_POP3_MAX_CONNECTIONS") \
  GAUGE(CONNECTIONS_MANAGESIEVE, "mirvak_connections_managesieve", "ManageSieve connections open, under MIRVAK_MANAGESIEVE_MAX_CONNECTIONS") \
  GAUGE(CONNECTIONS_HTTP, "mirvak_connections_http", "HTTP connections open on the HTTP listeners, under MIRVAK_HTTP_MAX_CONNECTIONS") \
  GAUGE(BODY_MEMORY_BYTES, "mirvak_body_memory_bytes", "Bytes of message bodies (SMTP messages being accepted, IMAP APPEND literals, IMAP FETCH answers built in memory, JMAP part downloads) held in memory, under MIRVAK_BODY_MEMORY_BYTES") \
  GAUGE(SMTP_SPOOL_BYTES, "mirvak_smtp_spool_bytes", "Bytes of SMTP message bodies in spool files, under MIRVAK_SMTP_SPOOL_MAX_BYTES")

// The latency histograms, in exposition order: (static name, exposed name).
#define MIRVAK_METRICS_HISTOGRAMS(HISTOGRAM)                        \
  HISTOGRAM(JMAP_LATENCY, "mirvak_jmap_request_seconds")            \
  HISTOGRAM(DELIVERY_LATENCY, "mirvak_delivery_seconds")            \
  HISTOGRAM(BATCH_UID_WAVE, "mirvak_batch_uid_wave_seconds")        \
  HISTOGRAM(BATCH_STATE_WAVE, "mirvak_batch_state_wave_seconds")    \
  HISTOGRAM(BATCH_THREAD_WAVE, "mirvak_batch_thread_wave_seconds")  \
  HISTOGRAM(BATCH_TXN, "mirvak_batch_txn_seconds")                  \
  HISTOGRAM(BATCH_COMMIT, "mirvak_batch_commit_seconds")

// The lists call their macro with three arguments, so all three must be accepted, though a
// declaration needs just the first. MESSAGES_ACCEPTED becomes `extern Counter MESSAGES_ACCEPTED;`.
// The semicolon belongs here because the lists put no separator between entries. Without extern,
// each source file that includes this header would define its own object and linking would fail on
// duplicates. With it, exactly one source file has to define every entry, or each use of a missing
// one fails at link time.
#define MIRVAK_METRICS_DECLARE_COUNTER(id, name, help) extern Counter id;
// This serves two lists: it stands in for LEVEL in the first one and for GAUGE in the second.
// SPAM_VOCABULARY therefore becomes `extern Gauge SPAM_VOCABULARY;` although it sits among
// counters, so metrics::set() accepts it and inc() on it does not compile.
#define MIRVAK_METRICS_DECLARE_GAUGE(id, name, help) extern Gauge id;
// Histogram entries carry no help text, so this macro takes two parameters, and handing the
// histogram list to one of the three-parameter macros above is a preprocessing error. The exposed
// name is a base to which the exposition adds suffixes: mirvak_delivery_seconds yields
// mirvak_delivery_seconds_sum and mirvak_delivery_seconds_count.
#define MIRVAK_METRICS_DECLARE_HISTOGRAM(id, name) extern Histogram id;
// The list calls whichever macros it is given, counters first and levels second; swapping the two
// arguments would give every entry the wrong type. A new metric needs one new list line and no
// edit here, with a trailing backslash on each line but the last, since a missing one ends the
// list early. Identifiers must be unique across the three lists. A name repeated with the same
// type is a legal redeclaration and passes unnoticed at this point. The helper macros are
// undefined after the last use, while the lists stay defined so that a source file can expand them
// again with macros of its own.
MIRVAK_METRICS_FIRST_LIST(MIRVAK_METRICS_DECLARE_COUNTER, MIRVAK_METRICS_DECLARE_GAUGE)
MIRVAK_METRICS_GAUGES(MIRVAK_METRICS_DECLARE_GAUGE)
MIRVAK_METRICS_HISTOGRAMS(MIRVAK_METRICS_DECLARE_HISTOGRAM)
#undef MIRVAK_METRICS_DECLARE_COUNTER
#undef MIRVAK_METRICS_DECLARE_GAUGE
#undef MIRVAK_METRICS_DECLARE_HISTOGRAM

// The exposed name of a counter of the lists above ("mirvak_..._total");
// empty for any other.
std::string_view counter_name(const Counter* counter) noexcept;

// Appends one counter: "# HELP", "# TYPE <name> counter", "<name> <value>".
// Other libraries with counters of their own render them with this shape.
void render_counter(std::string& out, std::string_view name, std::string_view help,
                    std::uint64_t value);

// Appends one gauge: "# HELP", "# TYPE <name> gauge", "<name> <value>".
void render_gauge(std::string& out, std::string_view name, std::string_view help,
                  std::uint64_t value);

// The whole exposition of this library: the first list, the gauges, the
// histograms and the process gauges. Cells are read one by one, so the text
// is not a consistent snapshot across metrics.
std::string render();

}  // namespace mirvak::core::metrics

namespace mirvak::core::process_metrics {

// Appends one gauge in the exposition format.
void gauge(std::string& out, std::string_view name, std::string_view help, std::uint64_t value);

// The number in the second white-space-separated word of the first line of
// `status_text` that begins with `label` (e.g. "VmRSS:"): an unsigned decimal
// with an optional leading "+", at most 64 bits. None when there is no such
// line or its second word is not such a number.
std::optional<std::uint64_t> kib_field(std::string_view status_text, std::string_view label);

// Appends the process gauges read from `proc_dir` (normally /proc/self):
// resident and virtual memory and threads from its "status" file, each only
// when its line is there, and the number of entries of its "fd" directory.
// Nothing at all when "status" cannot be read.
void render(std::string& out, std::string_view proc_dir = "/proc/self");

}  // namespace mirvak::core::process_metrics
