// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One directory login: find the user's DN (template or search), bind as the
// user, read the mail and display-name attributes.
#include <boost/asio/use_awaitable.hpp>

#include "core/expected.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "ldap/client.hpp"

namespace mirvak::ldap {

namespace asio = boost::asio;

namespace {

using core::ascii_lower;

// Copies the text in one left-to-right pass, so inserted text is not searched again and a login
// containing %u is not expanded twice. `what` must not be empty, because the search advances by
// its length. For example "uid=%u,dc=x" with "ann" gives "uid=ann,dc=x".
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(what, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(with);
    start = at + what.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

asio::awaitable<std::expected<Directory::Outcome, LdapError>> Directory::try_authenticate(
    std::string login, std::string password) const {
  if (!owns(login)) co_return Outcome{Answer::Unknown, {}};
  // In LDAP a simple bind with a DN and an empty password is an unauthenticated bind, which a
  // server may answer with success, so it is refused before connecting.
  if (password.empty()) co_return Outcome{Answer::Refused, {}};
  const std::vector<std::string> attrs{config_.mail_attr, config_.name_attr};

  std::string dn;
  std::optional<Entry> entry;
  const bool template_mode = std::holds_alternative<TemplateLookup>(config_.lookup);
  if (template_mode) {
    // The login is escaped first, since a character such as a comma would otherwise change the
    // structure of the DN.
    dn = replace_all(std::get<TemplateLookup>(config_.lookup).user_dn, "%u", escape_dn(login));
  } else {
    const auto& s = std::get<SearchLookup>(config_.lookup);
    auto connected = co_await connect();
    Client service = MIRVAK_CO_TRY(std::move(connected));
    if (!s.bind_dn.empty()) {
      auto bound = co_await service.bind(s.bind_dn, s.bind_password);
      if (!bound) co_return std::unexpected(std::move(bound).error());
      if (bound->code != 0) {
        co_await service.unbind();
        LdapError e(LdapError::Kind::Refused);
        e.result = *bound;
        co_return std::unexpected(std::move(e));
      }
    }
    auto found = co_await service.find_one(s.base, s.scope, s.filter, login, attrs);
    co_await service.unbind();
    if (!found) co_return std::unexpected(std::move(found).error());
    if (!found->has_value()) co_return Outcome{Answer::Unknown, {}};
    // Copied before the next line moves the entry away.
    dn = (*found)->dn;
    entry = std::move(*found);
  }

  auto connected = co_await connect();
  Client user = MIRVAK_CO_TRY(std::move(connected));
  auto bound = co_await user.bind(dn, password);
  if (!bound) {
    co_await user.unbind();
    co_return std::unexpected(std::move(bound).error());
  }
  // 49 is invalidCredentials and 32 is noSuchObject. Both become Refused, so a template DN that
  // does not exist looks like a wrong password; other nonzero codes are returned as errors.
  if (bound->code == 49 || bound->code == 32) {
    co_await user.unbind();
    co_return Outcome{Answer::Refused, {}};
  }
  if (bound->code != 0) {
    co_await user.unbind();
    LdapError e(LdapError::Kind::Refused);
    e.result = *bound;
    co_return std::unexpected(std::move(e));
  }
  // A search lookup already holds the entry. Template mode reads it here as the user, with scope 0
  // for the base object alone; if that read fails or finds nothing, the login still succeeds.
  if (template_mode) {
    Filter present;
    present.kind = Filter::Kind::Present;
    present.attr = "objectclass";
    auto own = co_await user.find_one(dn, 0, present, login, attrs);
    if (own && own->has_value()) entry = std::move(*own);
  }
  co_await user.unbind();

  Outcome out{Answer::Authenticated, {}};
  out.user.dn = dn;
  out.user.mail = ascii_lower(login);
  if (entry) {
    if (auto mail = entry->first(config_.mail_attr)) {
      std::string m = ascii_lower(core::trim_white_space(*mail));
      // A value without an @ is ignored and the lower-cased login stays as the mail address.
      if (m.find('@') != std::string::npos) out.user.mail = std::move(m);
    }
    out.user.display_name = entry->first(config_.name_attr).value_or("");
  }
  co_return out;
}

}  // namespace mirvak::ldap
