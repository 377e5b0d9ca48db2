// The network half of the LDAP library: the directory configuration read from
// MIRVAK_LDAP_* variables, the TLS trust of directory connections, opening a
// connection (ldap:// upgraded with StartTLS, or ldaps://), and the Client
// that binds and searches over it. Every network step runs under the
// configured time-out. Connections are always encrypted.
//
// lib/ldap: the LDAP codec, client and directory. It may include core/ and net/
// only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.hpp"
#include "ldap/msg.hpp"

namespace mirvak::net {
class Connector;
class TrustStore;
}  // namespace mirvak::net

namespace mirvak::ldap {

struct LdapError {
  enum class Kind { Url, Connect, Tls, Io, TimedOut, Protocol, MessageId, Refused };
  explicit LdapError(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
  Kind kind;
  std::string text;               // Url, Connect, Tls, Io, Protocol
  std::int64_t expected_id = 0;   // MessageId
  std::int64_t received_id = 0;
  LdapResult result;              // Refused
  std::string message() const;
};

struct TemplateLookup {
  std::string user_dn;  // contains "%u"
};
struct SearchLookup {
  std::string base;
  Filter filter;  // contains the placeholder
  std::int64_t scope = 2;
  std::string bind_dn;
  std::string bind_password;
};
using Lookup = std::variant<TemplateLookup, SearchLookup>;

struct LdapConfig {
  std::string host;
  std::uint16_t port = 636;
  bool starttls = false;
  std::vector<std::string> domains;  // lower-cased, never empty
  std::string mail_attr = "mail";
  std::string name_attr = "displayName";
  Lookup lookup;
  std::chrono::milliseconds timeout{10000};
  std::shared_ptr<const net::TrustStore> tls;
  bool auto_provision = true;
};

struct ParsedUrl {
  std::string host;
  std::uint16_t port = 0;
  bool starttls = false;
};
std::expected<ParsedUrl, LdapError> parse_url(std::string_view url);

// The trust for directory connections: the system's roots plus every
// certificate in `pem` (empty: none extra).
std::expected<std::shared_ptr<const net::TrustStore>, std::string> tls_config(std::string_view pem);

// nullopt: no directory configured. An error text: configured but incomplete.
std::expected<std::optional<LdapConfig>, std::string> config_from_env(
    const core::env::Source& env, std::shared_ptr<const net::TrustStore> tls);

// RFC 4514 escaping of an attribute value placed inside a DN.
std::string escape_dn(std::string_view value);

// One open, encrypted LDAP connection, used by one task at a time.
class Client {
 public:
  struct Impl;
  Client();  // not connected; only for containers and moved-from states
  explicit Client(std::unique_ptr<Impl> impl);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The server's answer to a simple bind, whatever its code.
  boost::asio::awaitable<std::expected<LdapResult, LdapError>> bind(std::string dn, std::string password);
  // No entry, exactly one entry, or an error (several entries, referrals,
  // refusals, protocol faults).
  boost::asio::awaitable<std::expected<std::optional<Entry>, LdapError>> find_one(
      std::string base, std::int64_t scope, Filter filter, std::string subst,
      std::vector<std::string> attrs);
  // Ends the conversation; never fails.
  boost::asio::awaitable<void> unbind();

 private:
  std::unique_ptr<Impl> impl_;
};

class Directory {
 public:
  explicit Directory(LdapConfig config, std::shared_ptr<net::Connector> connector = nullptr);

  const LdapConfig& config() const { return config_; }
  // Whether the domain after the last "@" (ASCII lower-cased) is one of ours.
  bool owns(std::string_view address) const;
  boost::asio::awaitable<std::expected<Client, LdapError>> connect() const;

  struct User {
    std::string dn;
    std::string mail;
    std::string display_name;
  };
  enum class Answer { Authenticated, Refused, Unknown };
  struct Outcome {
    Answer answer = Answer::Unknown;
    User user;  // Authenticated only
  };
  // One login against the directory; `login` is the lower-cased address.
  boost::asio::awaitable<std::expected<Outcome, LdapError>> try_authenticate(std::string login,
                                                                             std::string password) const;

 private:
  LdapConfig config_;
  std::shared_ptr<net::Connector> connector_;
};

}  // namespace mirvak::ldap
