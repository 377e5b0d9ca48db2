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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::store {
class Store;
}

namespace mirvak::adminapi::spamtrain {

struct SpamTrainState {
  auth::Credentials credentials;
  std::shared_ptr<store::Store> store;
};

// "<mailbox>:<uid>": the text before the last ":" (at least one byte) and an
// unsigned 64-bit decimal after it (one optional leading "+"); none otherwise.
std::optional<std::pair<std::string, std::uint64_t>> split_message_id(std::string_view id);

http::Router router(SpamTrainState state);

}  // namespace mirvak::adminapi::spamtrain
