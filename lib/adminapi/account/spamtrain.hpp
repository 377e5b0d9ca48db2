// Self-service spam training: the account holder says that one stored
// message of their own is spam, or that it is not.
//
//   POST /account/spam/train   {"messageId":"<mailbox>:<uid>","class":"spam"|"ham"}
//
// The lesson goes to Store::spam_train_message for the caller's own account
// (tenant and address from the credentials). Answers {"trained":..} with
// "retracted" or "reason" where they apply; refusals are
// {"error":..,"description":..}.
#pragma once

#include "auth/verify.hpp"
#include "http/router.hpp"
#include "store/spam/model.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::store {
class Store;
}
namespace mirvak::core {
class JsonFields;
}

namespace mirvak::adminapi::spamtrain {

struct SpamTrainState {
  auth::Credentials credentials;
  std::shared_ptr<store::Store> store;
};

// The body; members by name or in this order.
struct TrainRequest {
  std::string message_id;
  std::string cls;
};
void json_fields(core::JsonFields& f, TrainRequest& r);

// The class as compared: trimmed of Unicode white space, ASCII lower case.
std::string normalise_class(std::string_view text);
// "spam" and "junk" are Spam; "ham", "notspam" and "notjunk" are Ham.
std::optional<store::spam::Training> lesson_of(std::string_view word);

// "<mailbox>:<uid>": the text before the last ":" (at least one byte) and an
// unsigned 64-bit decimal after it (one optional leading "+"); none otherwise.
std::optional<std::pair<std::string, std::uint64_t>> split_message_id(std::string_view id);

http::Router router(SpamTrainState state);

}  // namespace mirvak::adminapi::spamtrain
