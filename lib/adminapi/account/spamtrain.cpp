// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/account/spamtrain.hpp"

#include "adminapi/account/auth.hpp"
#include "adminapi/account/frame.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "store/spam/model.hpp"
#include "store/store.hpp"

#include <limits>
#include <variant>

namespace mirvak::adminapi::spamtrain {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// The order of the two calls matters because positional input is allowed: messageId first, then
// class.
void json_fields(core::JsonFields& f, TrainRequest& r) {
  f.allow_positional();
  f.required("messageId", r.message_id);
  f.required("class", r.cls);
}

// Compares exactly, so the caller has to pass the word through normalise_class first.
std::optional<store::spam::Training> lesson_of(std::string_view word) {
  if (word == "spam" || word == "junk") return store::spam::Training::Spam;
  if (word == "ham" || word == "notspam" || word == "notjunk") return store::spam::Training::Ham;
  return std::nullopt;
}

// Lowers ASCII letters only: " NotSpam " becomes "notspam", and other bytes stay as they are.
std::string normalise_class(std::string_view text) {
  std::string out(core::trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

constexpr std::string_view kTarget = "mirvak_admin::spamtrain";

// Answers 200 even when nothing was trained; an absent retracted or reason is left out of the
// object rather than written as null.
Response answer(bool trained, std::optional<std::string_view> retracted, std::optional<std::string_view> reason) {
  core::JsonWriter w;
  w.begin_object().key("trained").boolean(trained);
  if (retracted) w.key("retracted").string(*retracted);
  if (reason) w.key("reason").string(*reason);
  w.end_object();
  return Response::json(200, w.take());
}

// The body is parsed before the credentials are checked, so malformed JSON is refused first. The
// class and message id are judged only for an authenticated account.
asio::awaitable<Response> train(const SpamTrainState& st, Request& req) {
  auto body = co_await http::json<TrainRequest>(req);
  if (!body) co_return std::move(body).error();
  std::string source = req.connection ? req.connection->peer_address : std::string();
  auto account = co_await account::authenticate(st.credentials, req, std::move(source));
  if (!account) co_return std::move(account).error();
  const std::string word = normalise_class(body->cls);
  const auto lesson = lesson_of(word);
  if (!lesson)
    co_return account::problem_owned(400, "invalidClass",
                                     "class must be \"spam\" or \"ham\", got " + core::env::debug_quote(word));
  auto target = split_message_id(body->message_id);
  if (!target) co_return account::problem(400, "invalidMessageId", "messageId must be \"{mailbox}:{uid}\"");
  // Tenant and address come from the authenticated account, not the body, so a caller can name
  // only a mailbox and uid of their own.
  auto outcome = co_await st.store->spam_train_message(account->tenant_id, account->address, std::move(target->first),
                                                       target->second, *lesson);
  if (!outcome) {
    MIRVAK_WARN(kTarget, "self-service spam training failed", {"error", outcome.error().to_string()});
    co_return account::problem(500, "serverFail", "could not record the training example");
  }
  if (const auto* t = std::get_if<store::spam::Trained>(&*outcome)) {
    if (t->retracted) co_return answer(true, store::spam::training_name(*t->retracted), std::nullopt);
    co_return answer(true, std::nullopt, std::nullopt);
  }
  if (std::holds_alternative<store::spam::AlreadyMarked>(*outcome))
    co_return answer(false, std::nullopt, "this message is already marked that way");
  const auto& refused = std::get<store::spam::Refused>(*outcome);
  // Depends on the store's exact wording. If that string changed, a missing message would be
  // answered 200 with a reason instead of 404.
  if (refused.reason == "no such message") co_return account::problem(404, "notFound", "no such message");
  co_return answer(false, std::nullopt, refused.reason);
}

}  // namespace

std::optional<std::pair<std::string, std::uint64_t>> split_message_id(std::string_view id) {
  // Splits at the last colon, so a mailbox name may contain colons itself: "a:b:7" gives "a:b" and
  // 7.
  const std::size_t colon = id.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view digits = id.substr(colon + 1);
  // One leading plus sign is accepted; "+" alone is refused just below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t uid = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap to a different uid. With uid at
    // 1844674407370955161, a next digit 5 gives exactly the maximum and passes, while 6 is
    // refused.
    if (uid > (kMax - d) / 10) return std::nullopt;
    uid = uid * 10 + d;
  }
  return std::pair{std::string(id.substr(0, colon)), uid};
}

// The closure keeps its own copy of the state, and train refers to it by reference while a request
// runs.
http::Router router(SpamTrainState state) {
  http::Router r;
  r.post("/account/spam/train",
         [state](Request& req) -> asio::awaitable<Response> { co_return co_await train(state, req); });
  return r;
}

}  // namespace mirvak::adminapi::spamtrain
