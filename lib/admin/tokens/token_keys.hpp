// The account tokens of the database token store, as the registry ends
// them: inside the transaction that changes what they prove (a password
// set, a status that stops sign-in, an account's removal), so that no
// token of the old credential or state outlives the commit.
#pragma once

#include "kv/transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvak::admin::tokens {

// The holder an account token of `address` is indexed under ("a:<address>").
std::string account_token_holder(std::string_view address);

// Clears, in `tr`, every stored token of `holder` and its index entry; gives
// how many.
boost::asio::awaitable<kv::Result<std::size_t>> clear_holder_tokens(kv::Transaction& tr, std::string holder);

}  // namespace mirvak::admin::tokens
