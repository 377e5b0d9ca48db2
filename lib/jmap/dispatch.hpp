// Method dispatch: the capability check of "using", the method table, and
// the conventions every method handler follows.
//
// A method is one row of the table: its name, whether the dispatcher binds
// the call's "accountId" to the caller's account before it runs, and the
// handler. A handler answers one JSON value: its response arguments, or a
// method error (an object with a "type" member), which goes out under the
// response name "error". A name not in the table is {"type":"unknownMethod"}.
#pragma once

#include "jmap/envelope.hpp"
#include "jmap/jmap.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirvak::jmap {

class AnswerStream;  // answer_stream.hpp

// The capabilities "using" may name, compared byte for byte; the session
// announces the same list.
std::span<const std::string_view> capabilities();

// The account a call is bound to.
struct BoundAccount {
  std::string tenant;
  std::string account;
  std::string account_id;  // as the identity holds it; responses carry it as "accountId"
};

// The creation ids of one Request: what its "createdIds" brought, then every
// object its calls create, creation id -> the id the server gave the object
// (a later creation under the same creation id replaces an earlier one).
// The dispatcher owns it for the whole Request and hands it back in the
// Response's "createdIds" when the Request had one.
class CreationIds {
 public:
  void add(std::string_view creation_id, std::string_view id);
  // The id created under `creation_id`; none when nothing was.
  std::optional<std::string> find(std::string_view creation_id) const;
  const std::map<std::string, std::string, std::less<>>& all() const { return ids_; }

 private:
  std::map<std::string, std::string, std::less<>> ids_;
};

// The places (mailbox path, UID) of Email ids that the calls of one Request
// read from the object-id index (Email/query's pages), so that a later call
// of the same Request (Email/get of those ids) need not ask the index
// again. A place never holds another message (UIDs are never reused in a
// mailbox), so a place taken from here is right whenever a message lies
// there; a reader that finds none asks the index, which knows where the
// message went. The dispatcher owns it for the whole Request; at most
// kMaxKnownPlaces are kept, all of the account it first learnt of (every
// call of a Request binds the caller's own). Safe to use from several
// threads at once (calls of a Request run side by side).
class KnownPlaces {
 public:
  static constexpr std::size_t kMaxKnownPlaces = 20000;
  void add(std::string_view tenant, std::string_view account, std::string_view email_id, std::string_view mailbox,
           std::uint64_t uid);
  // Every place of an Email/query page (one with places), learnt in page
  // order after those added before; they are looked up only when a later
  // find asks for one.
  void add_page(std::string_view tenant, std::string_view account, std::shared_ptr<const EmailPage> page);
  // The place learnt for the Email id; none when none was.
  std::optional<std::pair<std::string, std::uint64_t>> find(std::string_view tenant, std::string_view account,
                                                            std::string_view email_id);
  // The same for each of the ids (by position), under one lock; an empty
  // list, without a look at any id, while nothing was learnt for the
  // account.
  std::vector<std::optional<std::pair<std::string, std::uint64_t>>> find(std::string_view tenant,
                                                                         std::string_view account,
                                                                         std::span<const std::string_view> ids);

 private:
  bool same_account(std::string_view tenant, std::string_view account);
  // The places of the pages not looked at yet, into places_.
  void take_pages();
  // Looked up by string_view, without making a key text per lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;  // guards what follows
  std::string tenant_, account_;
  bool bound_ = false;
  std::vector<std::shared_ptr<const EmailPage>> pages_;
  std::unordered_map<std::string, std::pair<std::string, std::uint64_t>, Hash, std::equal_to<>> places_;
};

// What a handler gets besides its arguments.
struct CallContext {
  const JmapState& state;
  const Identity& identity;
  const std::vector<std::string>& using_;
  // Set for rows that bind the account.
  std::optional<BoundAccount> account;
  // The Request's creation ids; null when the handler runs outside a Request.
  CreationIds* creation_ids = nullptr;
  // The Request's known Email places; null outside a Request.
  KnownPlaces* known_places = nullptr;
  // Where a handler may leave its answer written out as JSON text (members
  // in name order at every depth) instead of returning it as a value; it
  // then returns an empty object. Null when the caller wants the value.
  std::string* written = nullptr;
  // Where Email/query, answering as text, leaves the ids it answered (and
  // their places); null outside a Request.
  std::shared_ptr<const EmailPage>* page_out = nullptr;
  // Email/get: the page of an earlier Email/query of the Request whose
  // "/ids" the call's "#ids" takes (the dispatcher has taken that reference
  // out of the arguments); null otherwise.
  std::shared_ptr<const EmailPage> ids_page = {};
  // With `written`: where the handler may leave the rest of that text in
  // pieces, which follow *written in order; null when the caller wants one
  // text.
  std::vector<std::string>* written_more = nullptr;
  // The Request's last call, when the route sends the Response as it is
  // made and every earlier call has finished: where the handler may send its
  // answer (written as for `written`) in pieces as they are made, instead
  // of leaving it in `written` (answer_stream.hpp). Null otherwise.
  AnswerStream* stream = nullptr;

  // An id where a call may use a creation reference: "#k" is the id creation
  // id k was created as (none when no creation of the Request has it); any
  // other text is the id itself.
  std::optional<std::string> resolve_id(std::string_view id) const;
  // Records a successful creation for the rest of the Request.
  void created(std::string_view creation_id, std::string_view id) const;
};

using MethodHandler = std::function<boost::asio::awaitable<boost::json::value>(const CallContext&,
                                                                               boost::json::value arguments)>;

struct MethodRow {
  std::string_view name;
  bool binds_account = false;
  MethodHandler handler;
  // The trace span the handler runs in ("jmap.email_get"); empty: none.
  std::string_view span = {};
};

// The server's methods.
std::span<const MethodRow> method_table();

// "accountId" checked against the caller: the bound account, or the method
// error ("invalidArguments" "accountId required"; "accountNotFound" for any
// other account, existing or not).
std::expected<BoundAccount, boost::json::value> bind_account(const Identity& identity,
                                                             const boost::json::value& arguments);

// A list-of-strings argument: none when missing or null, else the strings,
// or the "invalidArguments" method error.
std::expected<std::optional<std::vector<std::string>>, boost::json::value> string_array(
    const boost::json::value& arguments, std::string_view name);

// Whether a method only reads, so that it may run beside the other
// read-only calls of its Request: an explicit list. Every other call (any
// /set, /copy, /import, EmailSubmission/set, Mailbox/get, which may create
// the special-use mailboxes, an unknown name) waits for every earlier call
// of its Request and holds back every later one.
bool read_only_method(std::string_view name);

// At most this many calls of one Request run at once: the CPUs the process
// may run on, at least 2 and at most 8.
std::size_t max_calls_in_flight();

// Runs the Request's calls and answers in call order exactly what running
// them one after another would answer on a store nobody else changes:
// read-only calls run side by side on the Request's strand (their handlers'
// pieces on the pool beside it), each once every call it refers to by a
// result reference has finished; a call that writes runs alone, after every
// earlier call and before every later one. Returns once every started call
// has finished. A write of another session meanwhile may be seen by an
// earlier call and not by a later one (each read takes its state before its
// data, so a client holding the older state sees that change again in
// /changes, and never misses it). The problem document when "using" names a
// capability the server does not know.
boost::asio::awaitable<std::expected<JmapResponse, Problem>> dispatch(const JmapState& state,
                                                                      const Identity& identity,
                                                                      JmapRequest request);
// The same, the last call's answer sent through `stream` when its handler
// opens it (answer_stream.hpp); null: never.
boost::asio::awaitable<std::expected<JmapResponse, Problem>> dispatch(const JmapState& state,
                                                                      const Identity& identity,
                                                                      JmapRequest request, AnswerStream* stream);
// The same over another method table (tests).
boost::asio::awaitable<std::expected<JmapResponse, Problem>> dispatch(const JmapState& state,
                                                                      const Identity& identity,
                                                                      JmapRequest request,
                                                                      std::span<const MethodRow> table);

// "ifInState" against the state the method found: none when it is absent or
// null or equal; else the method error ("stateMismatch", or
// "invalidArguments" when it is not a string). A /set method checks it
// before it changes anything.
std::optional<boost::json::value> check_if_in_state(const boost::json::value& arguments, std::string_view state);

// The session state every Response carries and the session resource reports.
inline constexpr std::string_view kSessionState = "0";

}  // namespace mirvak::jmap
