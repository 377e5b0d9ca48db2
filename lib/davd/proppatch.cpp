// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// PROPPATCH.
#include "davd/proppatch.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "dav/multistatus.hpp"
#include "dav/path.hpp"
#include "davd/entry.hpp"
#include "davd/errors.hpp"
#include "davd/handlers_internal.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;
using dav::DavUrl;
using dav::PropName;
using store::dav::DavKind;

namespace {

// The first of three lists, one per namespace, that is_protected_property searches. The spelling
// here is for the reader, since the comparison ignores ASCII case. displayname is absent on
// purpose of the rule: a name not listed stays open to the client.
constexpr std::string_view kDavProtected[] = {
    "creationdate",  "getcontentlength", "getcontenttype",       "getetag",
    "getlastmodified", "lockdiscovery",  "resourcetype",         "supportedlock",
    "sync-token",    "current-user-principal", "principal-URL", "supported-report-set",
    "current-user-privilege-set", "owner"};
// A name protected in one namespace is not protected in another. max-resource-size stands here and
// in the CardDAV list but not in the DAV: list, so DAV:max-resource-size is stored like any dead
// property.
constexpr std::string_view kCalDavProtected[] = {
    "supported-calendar-component-set", "supported-calendar-data", "max-resource-size", "calendar-home-set",
    "schedule-inbox-URL", "schedule-outbox-URL", "calendar-user-address-set"};
constexpr std::string_view kCardDavProtected[] = {"supported-address-data", "max-resource-size",
                                                  "addressbook-home-set"};

// The text PropName::key() gives for this property, namespace in braces and then the local name.
// The home branch of proppatch compares keys with it to find the value to replace.
constexpr std::string_view kDefaultBookProp = "{urn:ietf:params:xml:ns:carddav}default-addressbook-URL";

bool is_default_addressbook(const PropName& n) {
  return n.ns == dav::kNsCardDav && core::iequals(n.name, "default-addressbook-URL");
}

using Sets = std::vector<std::pair<PropName, std::string>>;

// Each element declares the prefix X for itself, so a name from any namespace can be echoed
// without a shared prefix table. Name and namespace come from the request and must be escaped: the
// namespace urn:<x> is written as urn:&lt;x&gt;.
void write_name(std::string& out, const PropName& n) {
  out += "<X:";
  dav::escape_into(out, n.name);
  out += " xmlns:X=\"";
  dav::escape_into(out, n.ns);
  out += "\"/>";
}

// Builds the body of a refused request in one pass over the names. The predicate picks the names
// that caused the refusal, and the rest go to the second group. Sets are placed before removals,
// so each group keeps the request's order within those two. Values are not echoed.
template <class Pred>
std::string refusal(std::string_view href, const Sets& sets, const std::vector<PropName>& removals, Pred first_group,
                    bool error_element) {
  std::string first, others;
  auto place = [&](const PropName& n) { write_name(first_group(n) ? first : others, n); };
  for (const auto& [n, v] : sets) place(n);
  for (const auto& n : removals) place(n);
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
  dav::escape_into(out, href);
  out += "</D:href>";
  // A group without names gets no propstat at all, rather than one with an empty prop element.
  if (!first.empty()) {
    out += "<D:propstat><D:prop>" + first + "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status>";
    if (error_element) out += "<D:error><D:cannot-modify-protected-property/></D:error>";
    out += "</D:propstat>";
  }
  // 424 tells the client that these names were not refused for themselves: they were left
  // unapplied because another name of the same request was.
  if (!others.empty())
    out += "<D:propstat><D:prop>" + others + "</D:prop><D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat>";
  out += "</D:response></D:multistatus>\n";
  return out;
}

http::Response xml207(std::string body) {
  http::Response r(207);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Names the sets and then the removals with an empty value, so a removed property looks the same
// as a set one. It is called after the store has accepted the change.
http::Response success(std::string href, const Sets& sets, const std::vector<PropName>& removals) {
  dav::DavResponse entry(std::move(href));
  for (const auto& [n, v] : sets) entry.with_prop(n.ns, n.name, "");
  for (const auto& n : removals) entry.with_prop(n.ns, n.name, "");
  dav::MultiStatus ms;
  ms.push(std::move(entry));
  return xml207(ms.to_xml());
}

std::string kind_home_href(DavKind kind, std::string_view address) {
  return "/dav/" + std::string(dav::kind_segment(kind)) + "/" + dav::percent_encode(address) + "/";
}

}  // namespace

bool is_protected_property(const PropName& name) {
  // Generic because the three arrays have different lengths and so different types.
  auto in = [&](auto& list) {
    for (auto n : list)
      if (core::iequals(name.name, n)) return true;
    return false;
  };
  if (name.ns == dav::kNsDav) return in(kDavProtected);
  if (name.ns == dav::kNsCalDav) return in(kCalDavProtected);
  if (name.ns == dav::kNsCardDav) return in(kCardDavProtected);
  // A namespace outside the three has no protected names, whatever the local name is.
  return false;
}

std::string proppatch_refused(std::string_view href, const Sets& sets, const std::vector<PropName>& removals) {
  return refusal(href, sets, removals, is_protected_property, true);
}

std::optional<std::string> href_collection_name(std::string_view href, DavKind kind, std::string_view address) {
  std::string_view v = core::trim_white_space(href);
  // An href element around the path.
  if (v.starts_with('<')) {
    // The first '>' and the last "</" bound the content, so the element's prefix does not matter.
    auto open_end = v.find('>');
    auto close = v.rfind("</");
    // The order test also keeps the length below from wrapping round: in "</a>" the closing mark
    // is at 0 and the '>' at 3, which leaves no content between them.
    if (open_end == std::string_view::npos || close == std::string_view::npos || close <= open_end) return std::nullopt;
    v = core::trim_white_space(v.substr(open_end + 1, close - open_end - 1));
  }
  for (std::string_view scheme : {"https://", "http://"}) {
    if (v.size() >= scheme.size() && core::iequals(v.substr(0, scheme.size()), scheme)) {
      auto slash = v.find('/', scheme.size());
      if (slash == std::string_view::npos) return std::nullopt;
      v = v.substr(slash);
      break;
    }
  }
  auto parsed = dav::parse_path(v);
  auto* url = std::get_if<DavUrl>(&parsed);
  // A home or an object path parses well but is not a collection, and a calendar cannot serve
  // where an address book is asked for.
  if (!url || url->type != DavUrl::Type::Collection || url->kind != kind) return std::nullopt;
  if (!confined_to(*url, address)) return std::nullopt;
  return url->collection;
}

// Refusals are settled before the write, and each branch then hands its sets and removals to the
// store in a single call. A refused request therefore leaves no part of itself behind.
awaitable<http::Response> proppatch(const DavState& state, const Principal& p, const DavUrl& url,
                                    std::string_view body) {
  if (url.type != DavUrl::Type::Home && url.type != DavUrl::Type::Collection)
    co_return plain(405, "PROPPATCH targets a collection or a collection home");
  const bool home = url.type == DavUrl::Type::Home;
  // The account in the answer's href is the principal's address, not the spelling used in the
  // request URL.
  const std::string href = home ? kind_home_href(url.kind, p.address) : dav::collection_href(url.kind, p.address, url.collection);

  auto parsed = dav::parse_request(body);
  if (auto* e = std::get_if<dav::DavXmlError>(&parsed)) co_return plain(400, e->message);
  // parse_request also reads the bodies of other methods, so a well-formed body of another kind
  // gets this far and is turned away here.
  auto* update = std::get_if<dav::PropertyUpdate>(&std::get<dav::DavRequest>(parsed));
  if (!update) co_return plain(400, "not a PROPPATCH body");
  const Sets& sets = update->set;
  const std::vector<PropName>& removals = update->remove;

  // One protected name among the sets or removals refuses the whole request, before the store is
  // touched.
  bool any_protected = false;
  for (const auto& [n, v] : sets) any_protected = any_protected || is_protected_property(n);
  for (const auto& n : removals) any_protected = any_protected || is_protected_property(n);
  if (any_protected) co_return xml207(proppatch_refused(href, sets, removals));

  store::dav::PropList pairs;
  std::vector<std::string> keys;
  // On a collection the default address book property gets no special treatment: its value is
  // stored as sent.
  if (!home) {
    for (const auto& [n, v] : sets) pairs.emplace_back(n.key(), v);
    for (const auto& n : removals) keys.push_back(n.key());
    auto patched = co_await state.store.dav_patch_collection_props(p.tenant, p.address, url.kind, url.collection,
                                                                   std::move(pairs), std::move(keys));
    if (!patched) co_return storage_error(patched.error());
    // Two levels of result: an error means the store failed, while a false value means that there
    // was no such collection to patch.
    if (!*patched) co_return plain(404, "no such collection");
    co_return success(href, sets, removals);
  }

  // A home: a default address book must name an existing collection of the
  // caller's own of the home's kind; it is stored as that name.
  std::optional<std::string> remembered;
  // If the property is set more than once, each value has to pass. The last name is the one
  // remembered, and the loop below stores it for each matching key.
  for (const auto& [n, v] : sets) {
    if (!is_default_addressbook(n)) continue;
    auto name = href_collection_name(v, url.kind, p.address);
    bool ok = false;
    if (name) {
      auto exists = co_await state.store.dav_collection_exists(p.tenant, p.address, url.kind, *name);
      // A failed lookup counts like a missing collection, so the value is refused.
      ok = exists && *exists;
    }
    // The property itself may be changed and only this value was not acceptable, so the 403 goes
    // out without the protected-property error. The other names get 424.
    if (!ok) co_return xml207(refusal(href, sets, removals, is_default_addressbook, false));
    remembered = std::move(name);
  }
  for (const auto& [n, v] : sets) {
    std::string key = n.key();
    // An href such as "/dav/addressbooks/a@x/work/" is replaced by "work". Other properties keep
    // the value they came with.
    if (key == kDefaultBookProp && remembered) pairs.emplace_back(std::move(key), *remembered);
    else pairs.emplace_back(std::move(key), v);
  }
  for (const auto& n : removals) keys.push_back(n.key());
  auto patched = co_await state.store.dav_patch_home_props(p.tenant, p.address, url.kind, std::move(pairs), std::move(keys));
  if (!patched) co_return storage_error(patched.error());
  co_return success(href, sets, removals);
}

}  // namespace mirvak::davd
