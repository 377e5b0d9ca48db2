/*
 * Turns the authority's JSON answers into plain structs and gives errors their display text. Each
 * parser runs the body through one strict parse, then picks out the members it needs and stops at
 * the first one missing, with a Protocol error naming it. The lookup helpers return pointers into
 * the parsed document, so the parsers copy the strings out before that document goes away. Members
 * that are not needed are ignored, so an authority may add more.
 */
#include "acme/replies.hpp"

#include "core/json.hpp"

#include <boost/json.hpp>

namespace mirvak::acme {

namespace json = boost::json;

std::string_view to_string(HttpError e) noexcept {
  switch (e) {
    case HttpError::BadUrl: return "bad url";
    case HttpError::Connect: return "connect";
    case HttpError::Io: return "io";
    case HttpError::ResponseTooLarge: return "response too large";
    case HttpError::Timeout: return "timeout";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so the compiler
  // can warn when a new enumerator is left out.
  return "io";
}

std::string AcmeError::to_string() const {
  switch (kind) {
    // The qualifier is needed: inside this member function, plain to_string would find the member
    // and not the function for HttpError.
    case Kind::Http: return "http: " + std::string(acme::to_string(http));
    case Kind::Crypto: return "crypto: " + text;
    case Kind::Dns: return "dns: " + text;
    case Kind::Ca: return "ca error " + std::to_string(status) + ": " + text;
    case Kind::Protocol: return "protocol: " + text;
    case Kind::Timeout: return "timeout waiting for " + text;
    case Kind::Json: return "json: " + text;
  }
  return text;
}

namespace {

// Malformed JSON becomes a Json error here, which keeps it apart from well-formed JSON lacking a
// member, a Protocol error.
std::expected<json::value, AcmeError> parse(std::string_view body) {
  auto v = core::parse_json_strict(body);
  if (!v) return std::unexpected(AcmeError::json(v.error().to_string()));
  return std::move(*v);
}

// Null when v is not an object or has no such member, so lookups can follow one another without
// type checks. The pointer is valid only as long as v.
const json::value* member(const json::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(name);
}

// A member of another type is treated like an absent one: for {"token":5}, looking up "token"
// gives null.
const json::string* str_member(const json::value& v, std::string_view name) {
  const json::value* m = member(v, name);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

// An empty string counts as present. The names listed get a message saying which reply was at
// fault; a name not listed gets the general text, so a new required field should be added here.
std::expected<std::string, AcmeError> str_field(const json::value& v, std::string_view name) {
  if (const json::string* s = str_member(v, name)) return std::string(s->data(), s->size());
  if (name == "newNonce") return std::unexpected(AcmeError::protocol("directory missing newNonce"));
  if (name == "newAccount") return std::unexpected(AcmeError::protocol("directory missing newAccount"));
  if (name == "newOrder") return std::unexpected(AcmeError::protocol("directory missing newOrder"));
  if (name == "finalize") return std::unexpected(AcmeError::protocol("order missing finalize"));
  return std::unexpected(AcmeError::protocol("missing required field"));
}

std::expected<Directory, AcmeError> parse_directory(std::string_view body) {
  auto v = parse(body);
  if (!v) return std::unexpected(v.error());
  Directory d;
  auto nn = str_field(*v, "newNonce");
  if (!nn) return std::unexpected(nn.error());
  auto na = str_field(*v, "newAccount");
  if (!na) return std::unexpected(na.error());
  auto no = str_field(*v, "newOrder");
  if (!no) return std::unexpected(no.error());
  return Directory{std::move(*nn), std::move(*na), std::move(*no)};
}

// Authorizations are examined before finalize, so when both are missing the error names the
// authorizations.
std::expected<Order, AcmeError> parse_order(std::string_view body) {
  auto v = parse(body);
  if (!v) return std::unexpected(v.error());
  const json::value* auths = member(*v, "authorizations");
  if (!auths || !auths->is_array()) return std::unexpected(AcmeError::protocol("order missing authorizations"));
  Order o;
  // Entries that are not strings are skipped: [1,"a"] yields one authorization. If nothing
  // remains, the test below refuses the order, so a parsed Order has at least one.
  for (const auto& a : auths->as_array())
    if (a.is_string()) o.authorizations.emplace_back(a.as_string().data(), a.as_string().size());
  if (o.authorizations.empty()) return std::unexpected(AcmeError::protocol("order had no authorizations"));
  auto fin = str_field(*v, "finalize");
  if (!fin) return std::unexpected(fin.error());
  o.finalize_url = std::move(*fin);
  return o;
}

// When valid is set, the identifier, token and challenge URL are left empty, so callers must test
// valid before using them.
std::expected<AuthorizationView, AcmeError> parse_authorization(std::string_view body) {
  auto v = parse(body);
  if (!v) return std::unexpected(v.error());
  AuthorizationView out;
  // Returning early matters: a proved authorization needs no challenge, and demanding one could
  // fail an order that is ready. A missing status counts as not valid.
  if (const json::string* s = str_member(*v, "status"); s && *s == "valid") {
    out.valid = true;
    return out;
  }
  const json::value* ident = member(*v, "identifier");
  const json::string* value = ident ? str_member(*ident, "value") : nullptr;
  if (!value) return std::unexpected(AcmeError::protocol("authorization missing identifier"));
  out.identifier.assign(value->data(), value->size());
  const json::value* challenges = member(*v, "challenges");
  if (!challenges || !challenges->is_array())
    return std::unexpected(AcmeError::protocol("authorization missing challenges"));
  const json::value* dns01 = nullptr;
  // The first dns-01 entry wins and later ones are not looked at, even if the first turns out to
  // lack its token or url.
  for (const auto& c : challenges->as_array())
    if (const json::string* t = str_member(c, "type"); t && *t == "dns-01") {
      dns01 = &c;
      break;
    }
  if (!dns01) return std::unexpected(AcmeError::protocol("no dns-01 challenge offered"));
  const json::string* token = str_member(*dns01, "token");
  if (!token) return std::unexpected(AcmeError::protocol("dns-01 challenge missing token"));
  const json::string* url = str_member(*dns01, "url");
  if (!url) return std::unexpected(AcmeError::protocol("dns-01 challenge missing url"));
  // Copied, because token and url point into v, which is destroyed on return.
  out.token.assign(token->data(), token->size());
  out.challenge_url.assign(url->data(), url->size());
  return out;
}

namespace detail {
// The helpers above have internal linkage; these two forward to them so that other source files
// can call them.
std::expected<json::value, AcmeError> parse_json_body(std::string_view body) { return parse(body); }
// The qualifier prevents endless recursion: an unqualified str_member would find this function
// itself.
const json::string* str_member(const json::value& v, std::string_view name) { return acme::str_member(v, name); }
}  // namespace detail

}  // namespace mirvak::acme
