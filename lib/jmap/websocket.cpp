// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/websocket.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "jmap/dispatch.hpp"
#include "jmap/push.hpp"
#include "jmap/state.hpp"
#include "net/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <deque>

namespace mirvak::jmap {

namespace asio = boost::asio;
namespace json = boost::json;
namespace env = core::env;
using asio::awaitable;

namespace {
constexpr std::string_view kWsLog = "mirvak_jmap::websocket";
// Makes an awaited operation return its error code in a tuple instead of throwing, so a cancelled
// timer or a closed channel does not unwind the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// ---- Settings ------------------------------------------------------------------------

bool env_flag(const env::Source& src, std::string_view name, bool fallback) {
  auto v = env::get(src, name);
  // An empty setting counts as unset. Other text, such as "yes" or "TRUE", turns the flag off even
  // where the fallback is true.
  if (!v || v->empty()) return fallback;
  return *v == "1" || *v == "on" || *v == "true";
}

std::uint32_t env_u32(const env::Source& src, std::string_view name, std::uint32_t fallback) {
  auto v = env::get(src, name);
  if (!v) return fallback;
  // Text that does not parse gives the fallback, not an error. The 32-bit limit passed here is
  // what makes the narrowing cast below lossless.
  auto n = env::parse_unsigned(*v, 32, true);
  return n ? static_cast<std::uint32_t>(*n) : fallback;
}

std::uint64_t env_secs(const env::Source& src, std::string_view name, std::uint64_t fallback) {
  auto v = env::get(src, name);
  if (!v) return fallback;
  auto n = env::parse_unsigned(*v, 64, true);
  return n ? *n : fallback;
}

std::optional<std::string> advertised_url(const env::Source& src, std::string_view base_url) {
  if (auto v = env::get(src, "MIRVAK_JMAP_WS_URL")) {
    auto trimmed = core::trim_white_space(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  constexpr std::string_view kHttps = "https://";
  if (base_url.size() >= kHttps.size() && base_url.starts_with(kHttps))
    return "wss://" + std::string(base_url.substr(kHttps.size())) + "/jmap/ws";
  return std::nullopt;
}

std::optional<WsConfig> WsConfig::from_env(const env::Source& src, std::string_view base_url) {
  // No config means the feature is off, and it is off unless switched on.
  if (!env_flag(src, "MIRVAK_JMAP_WS", false)) return std::nullopt;
  WsConfig c;
  c.url = advertised_url(src, base_url);
  // A missing URL does not disable the endpoint: the config is still returned, and only
  // capability() leaves the socket out.
  if (!c.url)
    MIRVAK_WARN(kWsLog,
                "jmap websocket is enabled but will NOT be advertised: RFC 8887 requires a wss:// URL and none can be "
                "derived (set MIRVAK_JMAP_BASE_URL to an https:// origin, or MIRVAK_JMAP_WS_URL explicitly)");
  // For both caps 0 means no limit, so by default an account may hold 8 sockets and the total is
  // unbounded.
  c.max_per_account = env_u32(src, "MIRVAK_JMAP_WS_MAX_PER_ACCOUNT", 8);
  c.max_total = env_u32(src, "MIRVAK_JMAP_WS_MAX_TOTAL", 0);
  // Zero differs between these two: a max_age of 0 becomes a year in period(), while a
  // recheck_every of 0 starts no re-check timer at all.
  c.max_age = env_secs(src, "MIRVAK_JMAP_WS_MAX_AGE_SECS", 3600);
  c.recheck_every = env_secs(src, "MIRVAK_JMAP_WS_RECHECK_SECS", 60);
  c.tickets_enabled = env_flag(src, "MIRVAK_JMAP_WS_TICKETS", true);
  return c;
}

// ---- Tickets -------------------------------------------------------------------------

std::string ticket_hash(std::string_view ticket) { return core::sha256(ticket); }

namespace {
// Clamps to zero when `now` lies before the issue time, so such a ticket counts as just issued
// instead of getting a negative age.
Tickets::Clock::duration age(Tickets::Clock::time_point now, Tickets::Clock::time_point issued) {
  return now > issued ? now - issued : Tickets::Clock::duration::zero();
}
}  // namespace

// The client gets 32 hex digits made from 16 random bytes; the table keeps only their hash, so its
// contents cannot be presented as tickets.
std::optional<std::string> Tickets::mint_at(Ticket ticket, Clock::time_point now) {
  std::string uuid = core::random_bytes(16);
  // Sets the version 4 and variant bits of a random UUID, which leaves 122 of the 128 bits random.
  uuid[6] = static_cast<char>((static_cast<unsigned char>(uuid[6]) & 0x0f) | 0x40);
  uuid[8] = static_cast<char>((static_cast<unsigned char>(uuid[8]) & 0x3f) | 0x80);
  std::string text = core::hex_encode(uuid);
  std::lock_guard lock(mu_);
  // Expired entries go before the size test, so abandoned tickets do not use up the room of live
  // ones. When the table is still full, minting fails and no outstanding ticket is evicted.
  std::erase_if(table_, [now](const auto& e) { return age(now, e.second.second) >= kLifetime; });
  if (table_.size() >= kMaxOutstanding) return std::nullopt;
  table_.emplace(ticket_hash(text), std::pair{std::move(ticket), now});
  return text;
}

std::optional<Ticket> Tickets::redeem_at(std::string_view ticket, Clock::time_point now) {
  std::optional<std::pair<Ticket, Clock::time_point>> entry;
  {
    // Finding and erasing under one lock makes a ticket good for one use: of two callers racing
    // with the same text, the second finds nothing. An expired ticket is spent by the attempt too.
    std::lock_guard lock(mu_);
    auto it = table_.find(ticket_hash(ticket));
    if (it == table_.end()) return std::nullopt;
    entry = std::move(it->second);
    table_.erase(it);
  }
  // The entry is local by now, so no lock is needed. A ticket whose age equals kLifetime is
  // already expired, the same test as in mint_at.
  if (age(now, entry->second) >= kLifetime) return std::nullopt;
  return std::move(entry->first);
}

std::size_t Tickets::outstanding() const {
  // Expired tickets count until the next mint_at sweeps them out or someone tries to redeem them.
  std::lock_guard lock(mu_);
  return table_.size();
}

// ---- Connection slots ----------------------------------------------------------------

std::optional<Slot> Live::acquire(const std::shared_ptr<Live>& live, std::string key, const WsConfig& config) {
  return acquire(live, std::move(key), config.max_per_account, config.max_total);
}

std::optional<Slot> Live::acquire(const std::shared_ptr<Live>& live, std::string key, std::uint32_t max_per_account,
                                  std::uint32_t max_total) {
  // The lock spans the checks and the increments, so two callers cannot both take the last place.
  std::lock_guard lock(live->mu_);
  if (max_total != 0 && live->total_.load() >= max_total) return std::nullopt;
  // Looking the key up creates an entry of 0 for a new account. A refusal below has to remove it
  // again, or accounts() would count accounts without a socket.
  auto& count = live->per_account_[key];
  if (max_per_account != 0 && count >= max_per_account) {
    if (count == 0) live->per_account_.erase(key);
    return std::nullopt;
  }
  std::optional<core::KeyedSlot> tenant;
  if (live->per_tenant_) {
    // The key is tenant, NUL, account, so the part before the NUL is the tenant. The tenant's slot
    // is taken after the other limits have passed, and the returned Slot holds it.
    tenant = live->per_tenant_->try_take(key.substr(0, key.find('\0')));
    if (!tenant) {
      if (count == 0) live->per_account_.erase(key);
      core::metrics::TENANT_CAP_REFUSED_HTTP.inc();
      return std::nullopt;
    }
  }
  ++count;
  live->total_.fetch_add(1);
  return Slot(std::move(key), live, std::move(tenant));
}

void Live::release(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = per_account_.find(key); it != per_account_.end()) {
    // The last socket removes the entry, so the map holds only accounts with open sockets and does
    // not grow with every account ever seen.
    if (it->second <= 1) per_account_.erase(it);
    else --it->second;
  }
  total_.fetch_sub(1);
}

std::uint32_t Live::count(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = per_account_.find(std::string(key));
  return it == per_account_.end() ? 0 : it->second;
}

std::size_t Live::accounts() const {
  std::lock_guard lock(mu_);
  return per_account_.size();
}

Slot::~Slot() {
  // Destroying the Slot is what gives the place back. One without live_ gives nothing back.
  if (live_) live_->release(key_);
}

// ---- Capability, offers, errors ------------------------------------------------------

std::optional<json::object> capability(const WsRuntime* runtime) {
  // The capability is left out both when WebSockets are off and when no URL is known.
  if (!runtime || !runtime->config.url) return std::nullopt;
  json::object o;
  o["url"] = *runtime->config.url;
  o["supportsPush"] = true;
  return o;
}

bool offers_jmap(const http::Headers& headers) {
  // The header may be repeated and each value may list several protocols: "chat, JMAP" is split at
  // the comma, trimmed and matched without regard to case.
  for (auto value : headers.get_all("sec-websocket-protocol")) {
    bool readable = true;
    for (unsigned char c : value)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) readable = false;
    // A value with a byte other than tab or printable ASCII is skipped whole, even if it also
    // names jmap; the other values still count.
    if (!readable) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view item = core::trim(rest.substr(0, comma), core::kBlank);
      if (core::iequals(item, "jmap")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

json::object request_error(const std::optional<std::string>& id, std::string_view type, std::string_view detail) {
  json::object o;
  o["@type"] = "RequestError";
  // The member is present even without an id, as null, so a client can tell that the error belongs
  // to no particular request.
  o["requestId"] = id ? json::value(*id) : json::value(nullptr);
  o["type"] = type;
  o["status"] = 400;
  o["detail"] = detail;
  return o;
}

WsFrame read_ws_frame(std::string_view text) {
  WsFrame frame;
  // The refusals in this function fill in `refusal` and leave `kind` at its initial value, which
  // handle_text answers by sending that refusal.
  auto parsed = core::parse_json_strict(text);
  if (!parsed) {
    frame.refusal =
        request_error(std::nullopt, "urn:ietf:params:jmap:error:notJSON", "The request did not parse as I-JSON.");
    return frame;
  }
  const json::object* obj = parsed->if_object();
  const json::value* type = obj ? obj->if_contains("@type") : nullptr;
  // The id is read before the type is judged, so later refusals can name the request. An id that
  // is not a string counts as absent.
  if (obj)
    if (auto* v = obj->if_contains("id"); v && v->is_string()) frame.id = std::string(v->get_string());
  const std::string_view kind = type && type->is_string() ? std::string_view(type->get_string()) : "";
  if (kind == "Request") {
    frame.kind = WsFrame::Kind::Request;
    // An invalid request still has kind Request, with the error stored in its place; handle_text
    // reports it once it has a permit.
    auto request = parse_request(text);
    if (request) frame.request = std::move(*request);
    else frame.request = std::unexpected(std::move(request.error().detail));
    return frame;
  }
  if (kind == "WebSocketPushEnable") {
    // `obj` cannot be null here, because `kind` is empty unless the type was found in an object.
    const json::value* types = obj->if_contains("dataTypes");
    if (!types || types->is_null()) {
      frame.kind = WsFrame::Kind::PushEnable;
      frame.push_types.assign(kPushTypes.begin(), kPushTypes.end());
      return frame;
    }
    if (types->is_array()) {
      std::vector<std::string> names;
      // Entries that are not strings are dropped silently. If no type remains, handle_text treats
      // the enable as a disable.
      for (const auto& t : types->get_array())
        if (t.is_string()) names.emplace_back(t.get_string());
      frame.kind = WsFrame::Kind::PushEnable;
      frame.push_types = push_types(names);
      return frame;
    }
    frame.refusal = request_error(frame.id, "urn:ietf:params:jmap:error:notRequest",
                                  "dataTypes must be an array of type names or null.");
    return frame;
  }
  if (kind == "WebSocketPushDisable") {
    frame.kind = WsFrame::Kind::PushDisable;
    return frame;
  }
  frame.refusal = request_error(frame.id, "urn:ietf:params:jmap:error:notRequest",
                                "Expected a Request, WebSocketPushEnable or WebSocketPushDisable object.");
  return frame;
}

std::string with_envelope(std::string text, std::string_view type, const std::optional<std::string>& id,
                          bool null_id) {
  // Splices members into serialized text without parsing it again. With type "Response" and id
  // "r1", {"a":1} becomes {"a":1,"@type":"Response","requestId":"r1"}. Text not enclosed in braces
  // is replaced by an empty object.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') text = "{}";
  text.pop_back();
  // After the closing brace is removed, an empty object has one character left and needs no comma.
  if (text.size() > 1) text += ',';
  text += "\"@type\":";
  text += json::serialize(json::value(type));
  if (id) {
    text += ",\"requestId\":";
    text += json::serialize(json::value(*id));
  } else if (null_id) {
    text += ",\"requestId\":null";
  }
  text += '}';
  return text;
}

// ---- The session ---------------------------------------------------------------------

namespace {

constexpr std::size_t kQueueSize = 16;
constexpr int kPermits = 4;
constexpr std::uint64_t kYear = 31'536'000;
constexpr std::size_t kMaxMessage = 10'000'000;

// A timer's period: the setting, or a year for 0. Larger settings than a
// century wait a century, so the period never overflows the clock.
std::chrono::seconds period(std::uint64_t secs) {
  // In nanoseconds a century is about 3.15e18, and a signed 64-bit count holds about 9.22e18, so
  // adding the period to the current time still fits.
  if (secs == 0) secs = kYear;
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 100 * kYear));
}

struct Out {
  bool close = false;
  std::string text;  // the JSON text, or the Close reason
  std::uint16_t code = 0;
};

// The outgoing queue: producers never wait; its one consumer is the writer.
// It ends when every sender is gone and it is empty; it refuses everything
// once the writer has stopped.
class OutQueue {
 public:
  explicit OutQueue(const asio::any_io_executor& ex) : ring_(ex, 1) {}

  bool try_push(Out item) {
    {
      // The item is stored before the ring is sent, so a woken writer finds it. A failed try_send
      // means a ring is already pending, which is enough because next() looks at the queue again
      // before it waits.
      std::lock_guard lock(mu_);
      if (writer_gone_ || items_.size() >= kQueueSize) return false;
      items_.push_back(std::move(item));
    }
    ring_.try_send(boost::system::error_code{}, true);
    return true;
  }
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      // Only the last sender leaving wakes the writer, which then finds the queue ended.
      if (--senders_ != 0) return;
    }
    ring_.try_send(boost::system::error_code{}, true);
  }
  // The next item; none once the queue has ended.
  awaitable<std::optional<Out>> next() {
    for (;;) {
      {
        // The lock covers just this block and is released before the wait; held across a
        // suspension it would block the producers.
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          Out o = std::move(items_.front());
          items_.pop_front();
          co_return o;
        }
        // Tested after the items, so whatever was queued before the last sender left is still
        // delivered.
        if (senders_ == 0) co_return std::nullopt;
      }
      (void)co_await ring_.async_receive(kTuple);
    }
  }
  void writer_gone() {
    std::lock_guard lock(mu_);
    // From here on try_push refuses, so a producer learns that its message will not go out. What
    // was still waiting is discarded.
    writer_gone_ = true;
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<Out> items_;
  std::size_t senders_ = 0;
  bool writer_gone_ = false;
  net::Channel<bool> ring_;
};

// A sending handle of the outgoing queue.
class Sender {
 public:
  explicit Sender(std::shared_ptr<OutQueue> q) : q_(std::move(q)) { q_->add_sender(); }
  // A copy registers one more sender, so its source must still hold the queue. A move passes the
  // registration on and leaves the source empty, which keeps the count balanced.
  Sender(const Sender& other) : Sender(other.q_) {}
  Sender(Sender&& other) noexcept : q_(std::move(other.q_)) {}
  Sender& operator=(const Sender&) = delete;
  ~Sender() { reset(); }
  void reset() {
    // Calling this twice is harmless: the pointer is cleared, so the destructor does not drop the
    // sender a second time.
    if (q_) q_->drop_sender();
    q_.reset();
  }
  bool push(Out item) const { return q_ && q_->try_push(std::move(item)); }

 private:
  std::shared_ptr<OutQueue> q_;
};

// PushOn and PushOff are handed back to run(), because the push task and its state live there.
enum class Flow { Continue, Stop, PushOn, PushOff };

Flow send_or_close(const Sender& queue, std::string text) {
  // A push is refused when 16 items already wait or the writer has stopped. Stop tells the session
  // loop to end.
  if (queue.push(Out{false, std::move(text), 0})) return Flow::Continue;
  (void)queue.push(Out{true, "client is not reading responses", 1008});
  return Flow::Stop;
}

Flow send_or_close(const Sender& queue, const json::value& value) {
  return send_or_close(queue, json::serialize(value));
}

// The request permits: at most four requests of a session run at once.
struct Permits {
  std::atomic<int> free{kPermits};
  bool try_take() {
    int n = free.load();
    while (n > 0)
      if (free.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  void give_back() { free.fetch_add(1); }
};

// Runs detached from the session loop, so it takes its parameters by value and owns what it uses.
// Its own Sender keeps the queue open until the answer is in, even when the session is already
// ending.
awaitable<void> request_task(std::shared_ptr<const JmapState> state, Identity identity, JmapRequest request,
                             std::optional<std::string> id, Sender queue, std::shared_ptr<Permits> permits) {
  // Returns the permit on each way out, including an exception from dispatch; a lost permit would
  // lower the session's limit for good.
  struct GiveBack {
    std::shared_ptr<Permits> p;
    ~GiveBack() { p->give_back(); }
  } give_back{permits};
  auto answer = co_await dispatch(*state, identity, std::move(request));
  // A response without an id omits requestId, while an error carries it as null.
  std::string out = answer ? with_envelope(response_json(*answer), "Response", id, false)
                           : with_envelope(problem_json(answer.error()), "RequestError", id, true);
  (void)send_or_close(queue, std::move(out));
}

// Whether a method only reads: "/get", "/query", "/changes" and
// "/queryChanges" of any type, and "Core/echo". Everything else (sets,
// imports, copies, submissions, replies, uploads, and names not known) counts
// as a write.
bool method_reads(std::string_view name) {
  if (name == "Core/echo") return true;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  // The verb is everything after the first slash, so "Email/get" reads, while a name like
  // "Email/get/x" counts as a write.
  const std::string_view verb = name.substr(slash + 1);
  return verb == "get" || verb == "query" || verb == "changes" || verb == "queryChanges";
}

bool request_writes(const JmapRequest& request) {
  // One writing call makes the whole request a write; a request without calls is a read.
  return std::any_of(request.calls.begin(), request.calls.end(),
                     [](const Invocation& c) { return !method_reads(c.name); });
}

// `wanted` is set to the push types a WebSocketPushEnable selects.
// `standing`: the sign-in's standing, asked before every Request (a write
// reads it unless nothing changed since the last read; a read at most once
// per interval); a Request met after the sign-in ended is not run, and the
// socket is closed as the re-check closes it.
awaitable<Flow> handle_text(std::string_view text, const std::shared_ptr<const JmapState>& state,
                            const Identity& identity, const Sender& queue, const std::shared_ptr<Permits>& permits,
                            const asio::any_io_executor& ex, std::vector<std::string_view>& wanted,
                            std::optional<auth::SessionStanding>& standing) {
  WsFrame frame = read_ws_frame(text);
  switch (frame.kind) {
    case WsFrame::Kind::Refused: co_return send_or_close(queue, frame.refusal);
    case WsFrame::Kind::PushDisable: co_return Flow::PushOff;
    case WsFrame::Kind::PushEnable:
      wanted = std::move(frame.push_types);
      // An enable that selects no known type turns push off instead of running a task that has
      // nothing to report.
      co_return wanted.empty() ? Flow::PushOff : Flow::PushOn;
    case WsFrame::Kind::Request: break;
  }
  // The permit is taken before the request's validity is looked at, so the exits below must give
  // it back by hand until request_task takes over. A fifth concurrent request gets the limit error
  // even if it is malformed.
  if (!permits->try_take()) {
    auto e = request_error(frame.id, "urn:ietf:params:jmap:error:limit", "Too many concurrent requests on this connection.");
    e["limit"] = "maxConcurrentRequests";
    co_return send_or_close(queue, e);
  }
  if (!frame.request) {
    permits->give_back();
    co_return send_or_close(queue, request_error(frame.id, "urn:ietf:params:jmap:error:notRequest",
                                                 "The request object is not valid: " + frame.request.error()));
  }
  if (standing) {
    using V = auth::SessionStanding::Verdict;
    // The permit stays held while this waits. Passing whether the request writes lets the check be
    // stricter for changes than for reads.
    const V v = co_await standing->check(request_writes(*frame.request));
    if (v != V::Good) {
      permits->give_back();
      MIRVAK_INFO(kWsLog, "jmap websocket closed: credential no longer valid", {"account", identity.account_id},
                  {"reason", auth::SessionStanding::text(v)});
      core::metrics::JMAP_WS_REVOKED.inc();
      (void)queue.push(Out{true, "credentials are no longer valid", 1008});
      co_return Flow::Stop;
    }
  }
  // The loop goes on reading while the request runs, so answers may leave in another order than
  // the requests came; clients match them by requestId. The completion handler swallows an
  // exception, which would otherwise reach the executor.
  asio::co_spawn(ex, request_task(state, identity, std::move(*frame.request), std::move(frame.id), queue, permits),
                 [](std::exception_ptr) {});
  co_return Flow::Continue;
}

// What the session loop waits for: a frame from the reader, a push signal,
// a re-check tick, the age limit. Producers set a flag and ring.
struct Events {
  explicit Events(const asio::any_io_executor& ex) : ring(ex, 1), taken(ex, 1) {}
  std::mutex mu;
  // Room for one frame: the reader waits on `taken` before it stores another.
  std::optional<std::expected<http::WsMessage, http::WsClosed>> frame;
  bool wake = false;
  bool recheck = false;
  bool aged = false;
  bool ended = false;
  // Raised whenever push is started or stopped, so a callback of an earlier push task can tell
  // that it is out of date.
  std::uint64_t push_generation = 0;
  net::Channel<bool> ring;   // capacity 1: one pending ring covers every flag
  net::Channel<bool> taken;  // the session took the frame; the reader may read on
  void notify() { ring.try_send(boost::system::error_code{}, true); }
};

awaitable<void> reader(http::WebSocket socket, std::shared_ptr<Events> ev, std::shared_ptr<net::Channel<bool>> done) {
  for (;;) {
    auto frame = co_await socket.receive();
    // A receive error is passed on like a frame, so the session learns of the closed connection,
    // and then the reader stops.
    const bool last = !frame;
    {
      std::lock_guard lock(ev->mu);
      if (ev->ended) break;
      ev->frame = std::move(frame);
    }
    ev->notify();
    if (last) break;
    (void)co_await ev->taken.async_receive(kTuple);
    // The ring on `taken` also comes at the end of the session, so `ended` decides whether to read
    // on.
    std::lock_guard lock(ev->mu);
    if (ev->ended) break;
  }
  done->try_send(boost::system::error_code{}, true);
}

awaitable<void> writer(http::WebSocket socket, std::shared_ptr<OutQueue> q, std::shared_ptr<net::Channel<bool>> done) {
  for (;;) {
    auto item = co_await q->next();
    // The queue has ended and is drained, which is the normal close with code 1000. A queued Close
    // item instead brings its own code, and a failed send ends the loop without a close.
    if (!item) {
      q->writer_gone();
      co_await socket.close(1000, "");
      break;
    }
    if (item->close) {
      // Marked before the close is awaited, so nothing is queued while the closing handshake runs.
      q->writer_gone();
      co_await socket.close(item->code, item->text);
      break;
    }
    if (!co_await socket.send_text(std::move(item->text))) {
      q->writer_gone();
      break;
    }
  }
  // Sent on each way out of the loop, since run() waits for it before it goes on with its cleanup.
  done->try_send(boost::system::error_code{}, true);
}

// Sets `flag` after `every` seconds, again and again when `repeat`.
awaitable<void> ticker(std::shared_ptr<asio::steady_timer> timer, std::chrono::seconds every, bool repeat,
                       std::shared_ptr<Events> ev, bool Events::*flag) {
  do {
    timer->expires_after(every);
    auto [ec] = co_await timer->async_wait(kTuple);
    // Cancelling the timer at the end of the session arrives here as an error and ends the
    // coroutine.
    if (ec) co_return;
    {
      std::lock_guard lock(ev->mu);
      if (ev->ended) co_return;
      (*ev).*flag = true;
    }
    ev->notify();
  } while (repeat);
}

struct Session {
  std::shared_ptr<const JmapState> state;
  Identity identity;
  // Whether the sign-in still holds (auth/standing.hpp); none without
  // credential checks.
  std::optional<auth::SessionStanding> standing;
};

awaitable<void> run(http::WebSocket socket, Session s, std::shared_ptr<std::optional<Slot>> slot) {
  const auto ex = socket.executor();
  // The reference stays valid because the session's state pointer lives as long as this coroutine.
  const WsConfig& config = s.state->ws->config;
  auto queue_impl = std::make_shared<OutQueue>(ex);
  // Optional, so that the session can give up its own sender before it waits for the writer to
  // finish.
  std::optional<Sender> queue(std::in_place, queue_impl);
  auto writer_done = std::make_shared<net::Channel<bool>>(ex, 1);
  auto reader_done = std::make_shared<net::Channel<bool>>(ex, 1);
  asio::co_spawn(ex, writer(socket, queue_impl, writer_done), [](std::exception_ptr) {});
  auto permits = std::make_shared<Permits>();
  auto ev = std::make_shared<Events>(ex);
  asio::co_spawn(ex, reader(socket, ev, reader_done), [](std::exception_ptr) {});

  auto age_timer = std::make_shared<asio::steady_timer>(ex);
  auto recheck_timer = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, ticker(age_timer, period(config.max_age), false, ev, &Events::aged),
                 [](std::exception_ptr) {});
  if (config.recheck_every != 0)
    asio::co_spawn(ex, ticker(recheck_timer, period(config.recheck_every), true, ev, &Events::recheck),
                   [](std::exception_ptr) {});

  std::optional<PushTask> push;
  std::vector<std::string_view> pushed_types(kPushTypes.begin(), kPushTypes.end());
  std::vector<std::string_view> wanted;
  // Kept to skip a push signal that leaves the text unchanged. Turning push off clears it.
  std::optional<std::string> last_pushed;  // the StateChange text
  const store::Store& store = s.state->store;

  auto push_state = [&](std::string text) {
    last_pushed = text;
    // A push the queue refuses is counted as a drop and the session goes on, whereas a refused
    // reply in handle_text stops it.
    if (queue->push(Out{false, std::move(text), 0}))
      core::metrics::JMAP_WS_PUSHES.inc();
    else
      core::metrics::JMAP_WS_PUSH_DROPS.inc();
  };

  bool running = true;
  while (running) {
    (void)co_await ev->ring.async_receive(kTuple);
    // One ring may stand for several flags, so the inner loop takes events until none is left.
    // Waiting after a single event could leave a set flag unseen.
    for (;;) {
      std::optional<std::expected<http::WsMessage, http::WsClosed>> frame;
      bool wake = false, recheck = false, aged = false;
      {
        std::lock_guard lock(ev->mu);
        // One event is taken per pass, frames first, then push, re-check and age. The lock ends
        // with this block because handling an event may suspend.
        if (ev->frame) {
          frame = std::move(ev->frame);
          ev->frame.reset();
        } else if (ev->wake) {
          wake = std::exchange(ev->wake, false);
        } else if (ev->recheck) {
          recheck = std::exchange(ev->recheck, false);
        } else if (ev->aged) {
          aged = std::exchange(ev->aged, false);
        } else {
          break;
        }
      }
      if (frame) {
        if (!*frame) {
          running = false;
          break;
        }
        if (!(*frame)->text) {
          (void)queue->push(Out{true, "JMAP over WebSocket carries text frames only", 1003});
          running = false;
          break;
        }
        const Flow flow =
            co_await handle_text((*frame)->data, s.state, s.identity, *queue, permits, ex, wanted, s.standing);
        // Sent after the frame is handled, so the reader stays at most one frame ahead and a busy
        // session slows the client down.
        ev->taken.try_send(boost::system::error_code{}, true);
        if (flow == Flow::Stop) {
          running = false;
          break;
        }
        if (flow == Flow::PushOn) {
          // A second enable keeps the running task and only changes the types; the current state
          // is sent again in either case.
          if (!push) {
            std::uint64_t generation;
            {
              std::lock_guard lock(ev->mu);
              generation = ++ev->push_generation;
            }
            push.emplace(PushTask::start(ex, store, s.identity.tenant, s.identity.account, [ev, generation] {
              {
                // The callback captures the shared Events and no locals of run(), so a late call
                // after the session's end finds valid memory and returns false.
                std::lock_guard lock(ev->mu);
                if (ev->ended || ev->push_generation != generation) return false;
                ev->wake = true;
              }
              ev->notify();
              return true;
            }));
          }
          // The client gets the current state at once, so it has a starting point and misses
          // nothing that changed before it enabled push.
          pushed_types = wanted;
          push_state(state_change_json(
              s.identity.account_id,
              co_await push_states(store, s.state->registry, s.identity.tenant, s.identity.account), pushed_types));
        } else if (flow == Flow::PushOff) {
          push.reset();
          last_pushed.reset();
          // A callback may have set `wake` just before the task was dropped. Raising the
          // generation and clearing the flag under one lock removes both the old signal and later
          // ones.
          std::lock_guard lock(ev->mu);
          ++ev->push_generation;
          ev->wake = false;
        }
      } else if (wake) {
        if (!push) continue;
        std::string now = state_change_json(
            s.identity.account_id,
            co_await push_states(store, s.state->registry, s.identity.tenant, s.identity.account), pushed_types);
        if (!last_pushed || now != *last_pushed) push_state(std::move(now));
      } else if (recheck) {
        if (!s.standing) continue;
        // The timed re-check uses check_now, so an idle socket is also closed once its credential
        // has ended.
        if (co_await s.standing->check_now() == auth::SessionStanding::Verdict::Good) continue;
        MIRVAK_INFO(kWsLog, "jmap websocket closed: credential no longer valid", {"account", s.identity.account_id});
        core::metrics::JMAP_WS_REVOKED.inc();
        (void)queue->push(Out{true, "credentials are no longer valid", 1008});
        running = false;
        break;
      } else if (aged) {
        MIRVAK_INFO(kWsLog, "jmap websocket closed: maximum connection age reached",
                    {"account", s.identity.account_id});
        (void)queue->push(Out{true, "connection age limit reached; re-authenticate", 1008});
        running = false;
        break;
      }
    }
  }

  // The end: the writer sends what is queued (and what running requests
  // still queue), then closes; the reader ends with the connection.
  {
    std::lock_guard lock(ev->mu);
    // Makes the push callback, the tickers and the reader stop at their next look.
    ev->ended = true;
  }
  // The reader may be waiting for its last frame to be taken; without this ring it would not see
  // `ended`.
  ev->taken.try_send(boost::system::error_code{}, true);
  // The writer ends when the last sender is gone. Requests still running hold their own, so the
  // wait below lasts until their answers are queued and sent; keeping this one would make it
  // endless.
  queue.reset();
  (void)co_await writer_done->async_receive(kTuple);
  push.reset();
  age_timer->cancel();
  recheck_timer->cancel();
  (void)co_await reader_done->async_receive(kTuple);
  core::metrics::JMAP_WS_CLOSED.inc();
  // Released last, after both helpers have finished, so the socket counts against the limits until
  // it is really closed. The explicit reset frees the place even if a copy of the handler still
  // holds the pointer.
  slot->reset();
}

struct TicketParams {
  std::optional<std::string> ticket;
};

void form_fields(http::FormFields& f, TicketParams& p) { f.optional("ticket", p.ticket); }

awaitable<http::Response> upgrade(std::shared_ptr<const JmapState> state, http::Request& request) {
  // The cheap checks come first: handshake, query, feature switch and subprotocol are settled
  // before a ticket is spent or a credential looked up.
  auto ws = http::WebSocketUpgrade::from_request(request);
  if (!ws) co_return std::move(ws).error();
  auto params = http::query<TicketParams>(request);
  if (!params) co_return std::move(params).error();
  if (!state->ws) co_return http::Response::empty(404);
  const WsRuntime& runtime = *state->ws;
  if (!offers_jmap(request.headers))
    co_return http::Response::text(400, "Sec-WebSocket-Protocol must offer \"jmap\" (RFC 8887 \xC2\xA7" "4.2)");
  Identity identity;
  // A ticket carries the standing of the credential it was asked for with:
  // the socket follows that credential, as one opened with it does.
  std::optional<auth::SessionStanding> standing;
  // An empty ticket, or one sent while tickets are switched off, is ignored, and the request must
  // authenticate in the ordinary way.
  const bool by_ticket = params->ticket && !params->ticket->empty() && runtime.config.tickets_enabled;
  if (by_ticket) {
    // Redeeming spends the ticket even if a later check refuses the socket, so the client then
    // needs a new one.
    auto redeemed = runtime.tickets->redeem(*params->ticket);
    if (!redeemed) {
      MIRVAK_INFO(kWsLog, "jmap websocket ticket refused (spent, expired, or unknown)");
      co_return http::Response::empty(401);
    }
    identity = std::move(redeemed->identity);
    standing = std::move(redeemed->standing);
    // The credential may have ended since the ticket was minted.
    if (standing && co_await standing->check_now() != auth::SessionStanding::Verdict::Good) {
      MIRVAK_INFO(kWsLog, "jmap websocket ticket refused: its credential no longer holds",
                  {"account", identity.account_id});
      co_return http::Response::empty(401);
    }
    // The ticket stands for the credentials it was asked for with.
    if (auto refused = http::admit_principal(request, identity.tenant, identity.account)) co_return std::move(*refused);
  } else {
    auto authenticated = co_await authenticate(*state, request);
    if (!authenticated) co_return std::move(authenticated).error();
    identity = std::move(*authenticated);
  }
  std::string key = identity.tenant;
  // This layout must match Live::acquire, which cuts the tenant off at the NUL. The separator also
  // keeps tenant "ab" with account "c" apart from "a" with "bc".
  key.push_back('\0');
  key += identity.account;
  auto slot = Live::acquire(runtime.live, std::move(key), runtime.config);
  if (!slot) {
    static core::RefusalNote note(&core::metrics::JMAP_WEBSOCKET_REFUSED);
    // Not each refusal is logged, only those for which note() returns a count.
    if (auto refused = note.note())
      MIRVAK_INFO(kWsLog, "jmap websocket refused: too many open sockets", {"account", identity.account_id},
                  {"refused", *refused});
    co_return http::Response::text(503, "too many open JMAP WebSocket connections");
  }
  // Fetched after the slot is granted, so a socket refused for the limits does not cause this
  // work. A ticket has already brought its own.
  if (!by_ticket) standing = co_await request_standing(*state, request, identity);
  core::metrics::JMAP_WS_OPENED.inc();
  // Shared, because the handler below may be copied while the place must be released once. If the
  // handler never runs, dropping its last copy frees the place.
  auto held = std::make_shared<std::optional<Slot>>(std::move(*slot));
  Session session{state, std::move(identity), std::move(standing)};
  co_return ws->accept(http::WsOptions{.max_message = kMaxMessage, .protocols = {"jmap"}},
                       [session = std::move(session), held](http::WebSocket socket) {
                         return run(std::move(socket), session, held);
                       });
}

awaitable<http::Response> ws_ticket(std::shared_ptr<const JmapState> state, http::Request& request) {
  // The ticket route answers 404 when tickets are off, even if the socket itself is available.
  if (!state->ws || !state->ws->config.tickets_enabled) co_return http::Response::empty(404);
  auto identity = co_await authenticate(*state, request);
  if (!identity) co_return std::move(identity).error();
  // Stored with the ticket, so the socket opened later follows the credential used here.
  auto standing = co_await request_standing(*state, request, *identity);
  auto ticket = state->ws->tickets->mint(Ticket(std::move(*identity), std::move(standing)));
  if (!ticket) co_return http::Response::text(503, "too many outstanding tickets");
  json::object o;
  // Written out here, while redeem_at goes by kLifetime; a change to one needs the same change to
  // the other.
  o["expiresInSeconds"] = 30;
  o["ticket"] = *ticket;
  co_return http::Response::json(200, json::serialize(o));
}

}  // namespace

http::Router websocket_routes(std::shared_ptr<const JmapState> state) {
  http::Router r;
  // The handlers pass the shared state by value into the coroutine, which therefore keeps it alive
  // across suspensions. The path is registered with and without the trailing slash.
  r.get("/jmap/ws", [state](http::Request& req) { return upgrade(state, req); });
  r.get("/jmap/ws/", [state](http::Request& req) { return upgrade(state, req); });
  r.post("/jmap/ws/ticket", [state](http::Request& req) { return ws_ticket(state, req); });
  return r;
}

}  // namespace mirvak::jmap
