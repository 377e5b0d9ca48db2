// SPF: the check_host() evaluation with the DNS limits of the standard
// (10 DNS-querying terms, 2 void lookups, 10 names per MX or PTR answer).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::net {
class Resolver;
}

namespace mirvak::mailauth {

enum class SpfResult : std::uint8_t { Pass, Fail, SoftFail, Neutral, None, TempError, PermError };
std::string_view to_string(SpfResult r);

struct SpfOutcome {
  SpfResult result = SpfResult::None;
  std::string domain;  // the domain evaluated
  std::string reason;
};

// ip: the client address text (an IPv4-mapped IPv6 address counts as IPv4);
// mail_from: the reverse-path (empty for the null sender: the HELO name is
// checked as postmaster@helo); receiver: this host's name for %{r}.
boost::asio::awaitable<SpfOutcome> check_spf(net::Resolver& resolver, std::string ip, std::string helo,
                                             std::string mail_from, std::string receiver = "quorvel");

}  // namespace mirvak::mailauth
