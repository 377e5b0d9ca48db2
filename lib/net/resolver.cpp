/*
 * Turns DNS questions into awaitable answers by handing them to a libunbound context and resuming
 * each caller on its own executor. A query is checked, looked up in the answer cache and, on a
 * miss, filed in a table of pending lookups guarded by a mutex. One driver thread polls unbound,
 * converts its results and expires lookups past their deadline; whichever path takes a lookup out
 * of the table completes it, so its handler runs once. The typed lookups build on the general
 * query and decode raw record bytes. On shutdown the driver is joined first, then the leftover
 * lookups are completed, and the unbound context goes last.
 */
#include "net/resolver.hpp"

#include "core/env.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <unbound.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace mirvak::net {

namespace asio = boost::asio;

using Result = std::expected<DnsAnswer, DnsError>;
using Handler = std::function<void(Result)>;

std::string DnsError::message() const {
  switch (kind) {
    case Kind::Setup: return "dns setup: " + text;
    case Kind::Timeout: return "dns timeout: " + text;
    case Kind::Failure: return "dns failure: " + text;
    case Kind::Bogus: return "dns bogus: " + text;
    case Kind::Invalid: return "dns invalid name: " + text;
  }
  return text;
}

ResolverConfig ResolverConfig::from_env() {
  ResolverConfig config;
  if (const char* up = std::getenv("MIRVAK_DNS_UPSTREAM")) {
    std::string_view rest = up;
    while (!rest.empty()) {
      // Items are split at commas and trimmed of blanks, and empty ones are dropped: " a, ,b"
      // gives "a" and "b". A list with nothing in it leaves upstreams empty, which selects the
      // host's own configuration.
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) config.upstreams.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const char* t = std::getenv("MIRVAK_DNS_TIMEOUT_MS")) {
    char* end = nullptr;
    long v = std::strtol(t, &end, 10);
    // The whole text must be a number from 1 to 600000 (ten minutes), otherwise the default stays.
    // "500ms" fails because end stops at the "m", and an empty text fails because it parses as 0.
    if (end && *end == 0 && v > 0 && v <= 600000) config.timeout = std::chrono::milliseconds(v);
  }
  if (const char* ta = std::getenv("MIRVAK_DNS_TRUST_ANCHOR")) config.trust_anchor_file = ta;
  return config;
}

namespace {

// Answers already seen, kept for their TTL, so that a lookup of a name asked
// a moment ago completes at once instead of a round trip through unbound's
// thread (which every lookup of the context shares). unbound keeps the same
// answers for the same time; this only saves the hand-over.
class AnswerCache {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  std::optional<DnsAnswer> find(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Expired entries are removed when they are asked for; those nobody asks for again stay until
    // keep() needs room.
    if (it->second.expires <= now) {
      entries_.erase(it);
      return std::nullopt;
    }
    DnsAnswer answer = it->second.answer;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now).count();
    // The caller gets the time that is left, not the original TTL. The cast cuts off fractions, so
    // an entry with 0.4 s to live would report 0; it is raised to 1 because the answer is still
    // valid.
    answer.ttl = static_cast<std::uint32_t>(std::max<std::int64_t>(left, 1));
    return answer;
  }

  void keep(const std::string& key, const DnsAnswer& answer, std::chrono::steady_clock::time_point now) {
    // A TTL of 0 means the answer may not be reused, and convert() also gives 0 for a negative
    // TTL.
    if (answer.ttl == 0) return;
    std::lock_guard lock(mu_);
    // At the limit the expired entries go first. If 4096 are still live, the whole cache is
    // emptied: this costs some repeated lookups but needs no record of which entry was used last.
    if (entries_.size() >= kMaxEntries) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
      if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    entries_.insert_or_assign(key, Entry{answer, now + std::chrono::seconds(answer.ttl)});
  }

 private:
  struct Entry {
    DnsAnswer answer;
    // On the steady clock, so that setting the system time neither prolongs nor shortens an
    // entry's life.
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The cache key of a lookup: the type and the name, ASCII-lower-cased and
// without a final dot.
std::string cache_key(std::string_view name, DnsType type) {
  std::string key = std::to_string(static_cast<unsigned>(type));
  key += ' ';
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  for (char c : name) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

}  // namespace

struct Resolver::Impl {
  // Has its own lock and is used from the callers' threads; the driver thread does not touch it.
  AnswerCache answers;

  // One lookup in flight. Its raw pointer is the callback argument given to unbound, so the object
  // must stay at one address and may be freed only once unbound has called back, has been told to
  // cancel, or has refused the lookup.
  struct Pending {
    Impl* impl = nullptr;
    std::uint64_t key = 0;
    int async_id = 0;
    Handler handler;
    std::chrono::steady_clock::time_point deadline;
    std::string name;
  };

  ub_ctx* ctx = nullptr;
  std::chrono::milliseconds timeout{};
  // Guards pending, next_key and the async_id of each entry. Handlers are called after it is
  // released, since it is not recursive and a handler could start another lookup.
  std::mutex mu;
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
  std::uint64_t next_key = 1;
  std::atomic<bool> stopping{false};
  std::thread driver;

  ~Impl() {
    // The driver must end first: after the join no callback can run, so what is left in the table
    // belongs to this thread alone. When create() fails early there is no driver to join and the
    // table is empty.
    stopping = true;
    if (driver.joinable()) driver.join();
    std::map<std::uint64_t, std::unique_ptr<Pending>> left;
    {
      std::lock_guard lock(mu);
      left.swap(pending);
      for (auto& [k, p] : left) ub_cancel(ctx, p->async_id);
    }
    // Each waiting caller still gets an answer, so no coroutine stays suspended for good because
    // the resolver went away.
    for (auto& [k, p] : left)
      complete(std::move(p->handler), std::unexpected(DnsError{DnsError::Kind::Failure, "resolver shut down"}));
    if (ctx) ub_ctx_delete(ctx);
  }

  // Out of line: inlined into its callers, GCC at -O1 takes the answer half
  // of a Result made from an error for one read uninitialized.
  [[gnu::noinline]] static void complete(Handler handler, Result result) {
    handler(std::move(result));
  }

  static Result convert(int err, ub_result* res, const std::string& name) {
    if (err != 0) return std::unexpected(DnsError{DnsError::Kind::Failure, std::string(ub_strerror(err)) + " (" + name + ")"});
    if (!res) return std::unexpected(DnsError{DnsError::Kind::Failure, "no result (" + name + ")"});
    // Tested before rcode, so that a failed validation is reported as Bogus whatever response code
    // comes with it.
    if (res->bogus) {
      std::string why = res->why_bogus ? res->why_bogus : "validation failed";
      return std::unexpected(DnsError{DnsError::Kind::Bogus, why + " (" + name + ")"});
    }
    // Only 0 and 3 count as answers: "no such name" is a fact the caller can use, while a code
    // such as 2 (SERVFAIL) says nothing about the name.
    if (res->rcode != 0 && res->rcode != 3)
      return std::unexpected(DnsError{DnsError::Kind::Failure, "rcode " + std::to_string(res->rcode) + " (" + name + ")"});
    DnsAnswer answer;
    answer.rcode = res->rcode;
    answer.nxdomain = res->nxdomain != 0;
    answer.secure = res->secure != 0;
    answer.ttl = res->ttl > 0 ? static_cast<std::uint32_t>(res->ttl) : 0;
    if (res->canonname) {
      answer.canonical_name = res->canonname;
      if (!answer.canonical_name.empty() && answer.canonical_name.back() == '.') answer.canonical_name.pop_back();
    }
    if (res->havedata && res->data) {
      // The data array ends with a null pointer and len runs parallel to it. The length is passed
      // explicitly because record bytes may contain zeros.
      for (int i = 0; res->data[i]; ++i) answer.rdata.emplace_back(res->data[i], static_cast<std::size_t>(res->len[i]));
    }
    return answer;
  }

  // Called by unbound from within ub_process(), thus on the driver thread. expire() runs on the
  // same thread, so it cannot free the Pending while this function uses it.
  static void on_result(void* arg, int err, ub_result* res) {
    auto* p = static_cast<Pending*>(arg);
    Impl* impl = p->impl;
    std::unique_ptr<Pending> owned;
    {
      std::lock_guard lock(impl->mu);
      auto it = impl->pending.find(p->key);
      if (it != impl->pending.end()) {
        // Ownership moves to this function, which keeps p->name readable below although the entry
        // is gone from the table.
        owned = std::move(it->second);
        impl->pending.erase(it);
      }
    }
    Result result = convert(err, res, p->name);
    // The callback owns the result and must free it; convert() has copied all it needs by then.
    if (res) ub_resolve_free(res);
    if (owned) complete(std::move(owned->handler), std::move(result));
  }

  void run() {
    int fd = ub_fd(ctx);
    while (!stopping) {
      pollfd pfd{fd, POLLIN, 0};
      // The 20 ms limit makes the loop come round even when unbound is silent. It bounds how late
      // a time-out is noticed and how long the destructor waits for the thread: a 5000 ms lookup
      // ends at about 5020 ms at the latest if nothing else delays the loop.
      int n = ::poll(&pfd, 1, 20);
      if (n > 0) ub_process(ctx);
      expire();
    }
  }

  void expire() {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Pending>> expired;
    {
      std::lock_guard lock(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->deadline <= now) {
          // Cancelled before the Pending is freed, otherwise unbound could later call on_result()
          // with a dangling pointer.
          ub_cancel(ctx, it->second->async_id);
          expired.push_back(std::move(it->second));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : expired)
      complete(std::move(p->handler), std::unexpected(DnsError{DnsError::Kind::Timeout, p->name}));
  }

  void start(std::string name, DnsType type, Handler handler) {
    auto p = std::make_unique<Pending>();
    p->impl = this;
    p->handler = std::move(handler);
    p->deadline = std::chrono::steady_clock::now() + timeout;
    p->name = name;
    Pending* raw = p.get();
    int err = 0;
    {
      // The lock is held across the call into unbound. The driver may have the result at once, but
      // on_result() then waits here until async_id is stored, and cannot free the entry that raw
      // points to before that.
      std::lock_guard lock(mu);
      raw->key = next_key++;
      pending.emplace(raw->key, std::move(p));
      int id = 0;
      err = ub_resolve_async(ctx, name.c_str(), static_cast<int>(type), 1, raw, &Impl::on_result, &id);
      raw->async_id = id;
      // No callback follows a lookup that could not be started, so the entry is taken back and its
      // handler is called below, outside the lock.
      if (err != 0) p = std::move(pending[raw->key]), pending.erase(raw->key);
    }
    if (err != 0)
      complete(std::move(p->handler), std::unexpected(DnsError{DnsError::Kind::Failure, ub_strerror(err)}));
  }
};

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 254) return false;
  // The root name is the one name that may begin with a dot.
  if (name == ".") return true;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '.') {
      if (label == 0 && i + 1 != name.size()) return false;
      if (label == 0 && i == 0) return false;
      label = 0;
      continue;
    }
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
    // Counts the bytes since the last dot; DNS allows a label 63 at most.
    if (++label > 63) return false;
  }
  return true;
}

// Bridges the completion handler of an awaiting coroutine to Impl::start().
struct Initiate {
  Resolver::Impl* impl;
  template <class H>
  void operator()(H&& handler, std::string name, DnsType type) const {
    // The handler can only be moved, while std::function needs something copyable, so it is held
    // through a shared pointer.
    auto shared = std::make_shared<std::decay_t<H>>(std::forward<H>(handler));
    auto ex = asio::get_associated_executor(*shared);
    impl->start(std::move(name), type, [shared, ex](Result r) {
      // The result arrives on the driver thread or, if the start failed, inside the caller's own
      // call. Posting makes the coroutine resume on its own executor in both cases and keeps its
      // code off the driver.
      asio::post(ex, [shared, r = std::move(r)]() mutable { std::move(*shared)(std::move(r)); });
    });
  }
};

}  // namespace

std::expected<std::shared_ptr<Resolver>, DnsError> Resolver::create(const ResolverConfig& config) {
  // Each early return below destroys this object, which also deletes the unbound context.
  auto impl = std::make_unique<Impl>();
  impl->timeout = config.timeout;
  impl->ctx = ub_ctx_create();
  auto fail = [](std::string what, int err) {
    return std::unexpected(DnsError{DnsError::Kind::Setup, what + ": " + ub_strerror(err)});
  };
  if (!impl->ctx) return std::unexpected(DnsError{DnsError::Kind::Setup, "could not create the resolver context"});
  // 1 makes unbound do its background work in a thread instead of a forked process.
  int err = ub_ctx_async(impl->ctx, 1);
  if (err) return fail("async", err);
  if (config.upstreams.empty()) {
    if ((err = ub_ctx_resolvconf(impl->ctx, nullptr))) return fail("resolv.conf", err);
    // The return value is not checked: a host without a readable hosts file still gets a resolver.
    ub_ctx_hosts(impl->ctx, nullptr);
  } else {
    bool loopback = false;
    for (const auto& up : config.upstreams) {
      if ((err = ub_ctx_set_fwd(impl->ctx, up.c_str()))) return fail("upstream " + up, err);
      if (up.starts_with("127.") || up.starts_with("::1")) loopback = true;
    }
    if (loopback && (err = ub_ctx_set_option(impl->ctx, "do-not-query-localhost:", "no")))
      return fail("do-not-query-localhost", err);
  }
  if (!config.trust_anchor_file.empty()) {
    if ((err = ub_ctx_add_ta_file(impl->ctx, config.trust_anchor_file.c_str())))
      return fail("trust anchor " + config.trust_anchor_file, err);
  }
  // Finalise the configuration now so that errors surface here.
  ub_ctx_set_option(impl->ctx, "outgoing-range:", "256");
  Impl* raw = impl.get();
  // Started last, when the configuration is complete. The raw pointer stays good because moving
  // the unique_ptr does not move the Impl.
  raw->driver = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Resolver>(new Resolver(std::move(impl)));
}

Resolver::Resolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Resolver::~Resolver() = default;

asio::awaitable<std::expected<DnsAnswer, DnsError>> Resolver::query(std::string name, DnsType type) {
  if (!valid_name(name)) co_return std::unexpected(DnsError{DnsError::Kind::Invalid, name});
  // Built before name is moved into the lookup below.
  const std::string key = cache_key(name, type);
  // A hit returns without suspending. Two callers that miss at the same time both ask unbound, and
  // the later answer replaces the earlier one.
  if (auto seen = impl_->answers.find(key, std::chrono::steady_clock::now())) co_return std::move(*seen);
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      Initiate{impl_.get()}, asio::use_awaitable, std::move(name), type);
  // Answers without records and NXDOMAIN are kept too, errors are not, so a failed lookup is tried
  // again at the next call. impl_ is used here after the wait: the Resolver has to outlive the
  // coroutine.
  if (result) impl_->answers.keep(key, *result, std::chrono::steady_clock::now());
  co_return result;
}

asio::awaitable<std::expected<std::vector<std::string>, DnsError>> Resolver::txt(std::string name) {
  auto got = co_await query(std::move(name), DnsType::TXT);
  if (!got) co_return std::unexpected(got.error());
  std::vector<std::string> out;
  // A malformed record is left out and the others are still returned; mx() and ptr() do the same.
  for (const auto& rd : got->rdata)
    if (auto t = txt_from_rdata(rd)) out.push_back(std::move(*t));
  co_return out;
}

namespace {

std::vector<std::string> addresses(const DnsAnswer& answer, int family, std::size_t size) {
  std::vector<std::string> out;
  for (const auto& rd : answer.rdata) {
    // inet_ntop() reads 4 or 16 bytes by family without knowing the length of its input, so a
    // record of another size must not reach it.
    if (rd.size() != size) continue;
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(family, rd.data(), buf, sizeof buf)) out.emplace_back(buf);
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, DnsError>> Resolver::a(std::string name) {
  auto got = co_await query(std::move(name), DnsType::A);
  if (!got) co_return std::unexpected(got.error());
  co_return addresses(*got, AF_INET, 4);
}

asio::awaitable<std::expected<std::vector<std::string>, DnsError>> Resolver::aaaa(std::string name) {
  auto got = co_await query(std::move(name), DnsType::AAAA);
  if (!got) co_return std::unexpected(got.error());
  co_return addresses(*got, AF_INET6, 16);
}

asio::awaitable<std::expected<std::vector<Resolver::Mx>, DnsError>> Resolver::mx(std::string name) {
  auto got = co_await query(std::move(name), DnsType::MX);
  if (!got) co_return std::unexpected(got.error());
  std::vector<Mx> out;
  for (const auto& rd : got->rdata) {
    // Two bytes of preference and at least one byte of name.
    if (rd.size() < 3) continue;
    // Big-endian: the bytes 0x00 0x0a give 10. The casts keep bytes above 0x7f from being
    // sign-extended.
    auto pref = static_cast<std::uint16_t>((static_cast<unsigned char>(rd[0]) << 8) | static_cast<unsigned char>(rd[1]));
    // A lone zero byte is the root name and yields an empty exchange, so callers must expect one.
    if (auto n = name_from_wire(std::string_view(rd).substr(2))) out.push_back(Mx{pref, std::move(*n)});
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<std::string>, DnsError>> Resolver::ptr(std::string name) {
  auto got = co_await query(std::move(name), DnsType::PTR);
  if (!got) co_return std::unexpected(got.error());
  std::vector<std::string> out;
  for (const auto& rd : got->rdata)
    if (auto n = name_from_wire(rd)) out.push_back(std::move(*n));
  co_return out;
}

std::optional<std::string> txt_from_rdata(std::string_view rdata) {
  std::string out;
  std::size_t i = 0;
  while (i < rdata.size()) {
    std::size_t n = static_cast<unsigned char>(rdata[i]);
    // A length byte that points past the end rejects the whole record. Empty rdata skips the loop
    // and gives an empty text.
    if (i + 1 + n > rdata.size()) return std::nullopt;
    out.append(rdata.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

std::optional<std::string> name_from_wire(std::string_view rdata, std::size_t* used) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    if (i >= rdata.size()) return std::nullopt;
    std::size_t n = static_cast<unsigned char>(rdata[i]);
    // The zero-length label ends the name. For "\3www\4test\0" i goes 0, 4, 9, and *used becomes
    // 10; on failure *used is left as it was.
    if (n == 0) {
      ++i;
      break;
    }
    if (n > 63 || i + 1 + n > rdata.size()) return std::nullopt;  // compression pointers are not expected here
    // The names read here are host names that go on into SMTP, TLS and
    // header fields: a label holding a dot, a blank or a control byte
    // (CR, LF, NUL) would read as other labels or break the text it lands in.
    const std::string_view label = rdata.substr(i + 1, n);
    for (unsigned char c : label)
      if (c <= 0x20 || c == 0x7f || c == '.') return std::nullopt;
    if (!out.empty()) out.push_back('.');
    out.append(label);
    i += 1 + n;
    if (out.size() > 253) return std::nullopt;
  }
  if (used) *used = i;
  return out;
}

std::optional<std::string> reverse_name(std::string_view address) {
  // A copy, because inet_pton() needs a terminated string and a string_view need not be one.
  std::string text(address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::to_string(buf[3]) + "." + std::to_string(buf[2]) + "." + std::to_string(buf[1]) + "." +
           std::to_string(buf[0]) + ".in-addr.arpa";
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Last byte first and the low half of each byte first: an address ending in the byte 0x01
    // starts with "1.0.".
    for (int i = 15; i >= 0; --i) {
      out.push_back(hex[buf[i] & 0xf]);
      out.push_back('.');
      out.push_back(hex[buf[i] >> 4]);
      out.push_back('.');
    }
    return out + "ip6.arpa";
  }
  return std::nullopt;
}

}  // namespace mirvak::net
