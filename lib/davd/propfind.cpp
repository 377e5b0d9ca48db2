// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// PROPFIND and the live properties.
#include "davd/propfind.hpp"

#include <charconv>

#include "core/log.hpp"
#include "core/text.hpp"
#include "dav/path.hpp"
#include "dav/xml.hpp"
#include "davd/errors.hpp"
#include "davd/handlers_internal.hpp"
#include "davd/report.hpp"
#include "davd/scheduling.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;
using dav::DavResponse;
using dav::DavUrl;
using dav::escape;
using dav::kNsCalDav;
using dav::kNsCardDav;
using dav::kNsDav;
using store::dav::DavCollection;
using store::dav::DavKind;

namespace {

// Turns the URL type into a list of DavResponse entries and sends them as one 207 answer. propfind
// reads the store and hands plain values to the entry builders, which add live properties and, for
// collections, the stored dead ones; Depth decides whether the members of a home or collection
// follow its own entry. Store calls and hrefs use the caller's own tenant and address, not one
// from the URL. Listing an empty home also writes: it creates a default collection first. Property
// values go into the XML as given, so text must be escaped before with_prop.
constexpr std::string_view kPrivileges[] = {"read",         "read-current-user-privilege-set",
                                            "write",        "write-properties",
                                            "write-content", "bind",
                                            "unbind"};

// The text is the same for each resource, so it is built once, on the first call, and later calls
// return a reference to that static string.
const std::string& privilege_set() {
  static const std::string text = [] {
    std::string out;
    for (auto p : kPrivileges) {
      out += "<D:privilege><D:";
      out += p;
      out += "/></D:privilege>";
    }
    return out;
  }();
  return text;
}

std::string owner_href(std::string_view address) {
  return "<D:href>" + escape(dav::principal_href(address)) + "</D:href>";
}

// The result is percent-encoded but not XML-escaped, as & may remain in it. Callers escape it
// inside a property value, while the DavResponse constructor takes it as it is.
std::string home_href(DavKind kind, std::string_view address) {
  return "/dav/" + std::string(dav::kind_segment(kind)) + "/" + dav::percent_encode(address) + "/";
}

// Without strict_propfind the requested property list has no effect and the client gets each
// property that was built.
http::Response multistatus(dav::MultiStatus& ms, const DavState& state, const dav::PropRequest& request) {
  if (state.strict_propfind) ms.selected_by(request);
  http::Response r(207);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = ms.to_xml();
  return r;
}

constexpr std::string_view kDefaultAddressBookKey = "{urn:ietf:params:xml:ns:carddav}default-addressbook-URL";

// Gives none when the store fails, when no default is stored, or when the stored one no longer
// exists. home_properties then falls back to the standard name, so a failed lookup does not fail
// the PROPFIND.
awaitable<std::optional<std::string>> home_default_collection(const store::Store& store, const Principal& p,
                                                              DavKind kind) {
  auto props = co_await store.dav_home_props(p.tenant, p.address, kind);
  if (!props) co_return std::nullopt;
  for (const auto& [k, v] : *props) {
    if (k != kDefaultAddressBookKey) continue;
    // The collection may have been deleted since it was chosen; without this check the client
    // would be pointed at an href that leads nowhere.
    auto exists = co_await store.dav_collection_exists(p.tenant, p.address, kind, v);
    if (exists && *exists) co_return v;
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

// The returned pointer refers into listed, so it is valid only while that vector lives unchanged.
// Null means the store holds no such collection.
const DavCollection* reserved_entry(const std::vector<DavCollection>& listed, std::string_view name) {
  for (const auto& c : listed)
    if (core::iequals(c.name, name)) return &c;
  return nullptr;
}

// The inbox and outbox are shown even if the store has no row for them; in that case the entry is
// built without a sync token.
DavResponse reserved_response(std::string_view address, ReservedCollection which, const DavCollection* stored) {
  if (!stored) return scheduling_collection(address, which, std::nullopt);
  return scheduling_collection(address, which, stored->sync_token, stored->incarnation);
}

}  // namespace

int depth_of(const http::Headers& headers) {
  auto v = headers.get("depth");
  if (!v || v->empty()) return 1;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count
  // as below 0x20.
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return 1;
  if (*v == "infinity") return 1;
  std::string_view digits = *v;
  // from_chars takes no plus sign, so one is removed by hand. "+0" becomes "0" and gives 0, while
  // "++0" keeps a plus, fails the digit check and gives 1.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 1;
  for (char c : digits)
    if (c < '0' || c > '9') return 1;
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits alone can still overflow: 99999999999 does not fit 32 bits, from_chars reports an error
  // and the depth becomes 1.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 1;
  return n == 0 ? 0 : 1;
}

std::optional<std::pair<std::string, std::string>> split_prop_key(std::string_view key) {
  if (!key.starts_with('{')) return std::nullopt;
  // The first closing brace ends the namespace and later ones belong to the name, so "{a}b}c"
  // splits into "a" and "b}c". Both parts may be empty.
  auto close = key.find('}', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(key.substr(1, close - 1)),
                                             std::string(key.substr(close + 1))};
}

// components matters for calendars only, because the address-book branch returns before it is
// read.
void kind_properties(DavResponse& r, DavKind kind, const std::vector<std::string>& components,
                     std::string_view address) {
  const bool cal = kind == DavKind::Calendar;
  std::string reports;
  // Wraps one prefixed element name as a supported-report. The name is inserted unescaped, so pass
  // literals only.
  auto report = [&](std::string_view element) {
    reports += "<D:supported-report><D:report><";
    reports += element;
    reports += "/></D:report></D:supported-report>";
  };
  report("D:sync-collection");
  report(cal ? "C:calendar-multiget" : "A:addressbook-multiget");
  report(cal ? "C:calendar-query" : "A:addressbook-query");
  if (cal) report("C:free-busy-query");
  r.with_prop(kNsDav, "supported-report-set", std::move(reports));
  r.with_prop(cal ? kNsCalDav : kNsCardDav, "max-resource-size", std::to_string(kMaxResourceSize));
  r.with_prop(kNsDav, "current-user-privilege-set", privilege_set());
  r.with_prop(kNsDav, "owner", owner_href(address));
  if (!cal) {
    r.with_prop(kNsCardDav, "supported-address-data",
                "<A:address-data-type content-type=\"text/vcard\" version=\"3.0\"/>"
                "<A:address-data-type content-type=\"text/vcard\" version=\"4.0\"/>");
    return;
  }
  std::string comps;
  // Component names are stored text placed inside a quoted attribute, so a quote in one must
  // become &quot; or it would end the attribute early.
  for (const auto& c : components) comps += "<C:comp name=\"" + escape(c) + "\"/>";
  r.with_prop(kNsCalDav, "supported-calendar-component-set", std::move(comps));
  r.with_prop(kNsCalDav, "supported-calendar-data", "<C:calendar-data content-type=\"text/calendar\" version=\"2.0\"/>");
}

void home_properties(DavResponse& r, bool address_book, std::string_view address,
                     std::optional<std::string> default_collection) {
  if (!address_book) return;
  const std::string name = default_collection.value_or(std::string(kDefaultAddressBook));
  r.with_prop(kNsCardDav, "default-addressbook-URL",
              "<D:href>" + escape(dav::collection_href(DavKind::AddressBook, address, name)) + "</D:href>");
}

DavResponse collection_response(DavKind kind, std::string_view address, const DavCollection& c) {
  DavResponse r(dav::collection_href(kind, address, c.name));
  r.with_prop(kNsDav, "resourcetype",
              kind == DavKind::Calendar ? "<D:collection/><C:calendar/>" : "<D:collection/><A:addressbook/>");
  r.with_prop(kNsDav, "displayname", escape(c.display_name));
  // sync-token and getctag share this text, so a client that polls either one sees the same
  // change.
  const std::string token = escape(dav::sync_token_text(c.sync_token, c.incarnation));
  r.with_prop(kNsDav, "sync-token", token);
  r.with_prop(dav::kNsCalendarServer, "getctag", token);
  kind_properties(r, kind, c.components, address);
  // Dead properties are stored under "{namespace}name" keys. A key that does not split is skipped,
  // so one bad row does not spoil the whole answer; the value is escaped because it is shown as
  // text.
  for (const auto& [key, value] : c.props) {
    auto split = split_prop_key(key);
    if (!split) continue;
    r.with_prop(split->first, split->second, escape(value));
  }
  return r;
}

DavResponse object_response(DavKind kind, std::string_view address, std::string_view collection,
                            std::string_view name, std::string_view etag, std::uint64_t size) {
  DavResponse r(dav::object_href(kind, address, collection, name));
  // An empty resourcetype is how WebDAV marks a plain resource that is not a collection.
  r.with_prop(kNsDav, "resourcetype", "");
  // The etag arrives bare and gets its quotes here: 0123 becomes "0123", with the quotes escaped
  // for XML.
  r.with_prop(kNsDav, "getetag", escape("\"" + std::string(etag) + "\""));
  r.with_prop(kNsDav, "getcontenttype",
              kind == DavKind::Calendar ? "text/calendar; charset=utf-8" : "text/vcard; charset=utf-8");
  r.with_prop(kNsDav, "getcontentlength", std::to_string(size));
  r.with_prop(kNsDav, "current-user-privilege-set", privilege_set());
  r.with_prop(kNsDav, "owner", owner_href(address));
  return r;
}

// collection is taken by value so that the coroutine owns it across suspension; store and caller
// are references and must outlive the await.
awaitable<std::optional<std::string>> collection_timezone(const store::Store& store, const Principal& caller,
                                                          DavKind kind, std::string collection) {
  auto one = co_await store.dav_get_collection(caller.tenant, caller.address, kind, std::move(collection));
  // A store error and an absent collection both end as none, so the caller cannot tell them from a
  // collection without a timezone.
  if (!one || !*one) co_return std::nullopt;
  for (const auto& [k, v] : (*one)->props)
    if (k == "{urn:ietf:params:xml:ns:caldav}calendar-timezone") co_return v;
  co_return std::nullopt;
}

awaitable<http::Response> propfind(const DavState& state, const Principal& p, const DavUrl& url,
                                   const http::Headers& headers, std::string_view body) {
  dav::PropRequest request;
  // A blank body is valid and leaves the request at its default. A body that parses as some other
  // DAV request is refused with 400 below.
  if (!blank_body(body)) {
    auto parsed = dav::parse_request(body);
    if (auto* e = std::get_if<dav::DavXmlError>(&parsed)) co_return plain(400, e->message);
    auto* pf = std::get_if<dav::Propfind>(&std::get<dav::DavRequest>(parsed));
    if (!pf) co_return plain(400, "not a PROPFIND body");
    request = std::move(pf->props);
  }
  const int depth = depth_of(headers);
  const std::string& address = p.address;
  dav::MultiStatus ms;
  // Declared outside the switch so that the place is kept until the XML has been written, not
  // merely until the entries are collected.
  std::optional<AnswerGate::Pass> pass;  // a large listing's place, held while it is built

  switch (url.type) {
    // Both paths give the same entry whatever the Depth. A client starts here and follows the
    // home-set hrefs to its collections.
    case DavUrl::Type::Root:
    case DavUrl::Type::PrincipalPath: {
      const std::string href = dav::principal_href(address);
      DavResponse r(href);
      r.with_prop(kNsDav, "current-user-principal", "<D:href>" + escape(href) + "</D:href>");
      r.with_prop(kNsDav, "principal-URL", "<D:href>" + escape(href) + "</D:href>");
      r.with_prop(kNsCalDav, "calendar-home-set", "<D:href>" + escape(home_href(DavKind::Calendar, address)) + "</D:href>");
      r.with_prop(kNsCardDav, "addressbook-home-set",
                  "<D:href>" + escape(home_href(DavKind::AddressBook, address)) + "</D:href>");
      r.with_prop(kNsDav, "resourcetype", "<D:collection/><D:principal/>");
      for (auto& e : scheduling::principal_props(address)) r.with_prop(e.ns, e.name, std::move(e.value));
      ms.push(std::move(r));
      break;
    }
    case DavUrl::Type::Home: {
      const bool abook = url.kind == DavKind::AddressBook;
      DavResponse home(home_href(url.kind, address));
      home.with_prop(kNsDav, "resourcetype", "<D:collection/>");
      std::optional<std::string> default_name;
      if (abook) default_name = co_await home_default_collection(state.store, p, DavKind::AddressBook);
      home_properties(home, abook, address, std::move(default_name));
      ms.push(std::move(home));
      // Leaving here at depth 0 also skips the seeding below, so only a listing can create the
      // default collection.
      if (depth == 0) break;
      auto listed = co_await state.store.dav_list_collections(p.tenant, p.address, url.kind);
      if (!listed) co_return storage_error(listed.error());
      // A failed seeding is only logged, since the home can still be shown without it.
      if (listed->empty()) {
        const std::string_view name = abook ? kDefaultAddressBook : kDefaultCalendar;
        auto seeded = co_await state.store.dav_create_collection_with(
            p.tenant, p.address, url.kind, std::string(name), abook ? "Contacts" : "Calendar",
            store::dav::default_components());
        if (seeded)
          MIRVAK_INFO(kLog, "seeded a default collection for an empty home set", {"account", address},
                      {"kind", std::string(abook ? "AddressBook" : "Calendar")}, {"name", std::string(name)});
        else
          MIRVAK_WARN(kLog, "could not seed a default collection", {"error", seeded.error().to_string()});
        // The list is read again whether or not the create succeeded, so the entry carries the
        // stored sync token. If this second read fails, the home is shown as empty.
        auto again = co_await state.store.dav_list_collections(p.tenant, p.address, url.kind);
        *listed = again ? std::move(*again) : std::vector<DavCollection>{};
      }
      for (const auto& c : *listed) {
        // Stored inbox and outbox rows are left out here and added after the loop in their
        // scheduling form; otherwise they would appear twice.
        if (!abook && scheduling::reserved(c.name)) continue;
        ms.push(collection_response(url.kind, address, c));
      }
      if (!abook) {
        ms.push(reserved_response(address, ReservedCollection::Inbox, reserved_entry(*listed, "inbox")));
        ms.push(reserved_response(address, ReservedCollection::Outbox, reserved_entry(*listed, "outbox")));
      }
      break;
    }
    case DavUrl::Type::Collection: {
      // Reserved names are handled before the ordinary lookup, whose 404 would otherwise hide an
      // inbox or outbox that has no stored row.
      if (url.kind == DavKind::Calendar) {
        if (auto which = scheduling::reserved(url.collection)) {
          // The whole list is fetched because reserved_entry matches names without regard to case.
          // If the listing fails, the entry is still sent, just without a token.
          auto listed = co_await state.store.dav_list_collections(p.tenant, p.address, DavKind::Calendar);
          const DavCollection* stored =
              listed ? reserved_entry(*listed, *which == ReservedCollection::Inbox ? "inbox" : "outbox") : nullptr;
          ms.push(reserved_response(address, *which, stored));
          // Only the inbox lists its objects, and a failure to read them leaves just the
          // collection entry.
          if (depth == 1 && *which == ReservedCollection::Inbox) {
            auto objects = co_await state.store.dav_list_objects(p.tenant, p.address, DavKind::Calendar, url.collection);
            if (objects)
              for (const auto& o : *objects)
                ms.push(object_response(DavKind::Calendar, address, url.collection, o.name, o.etag, o.size));
          }
          break;
        }
      }
      auto one = co_await state.store.dav_get_collection(p.tenant, p.address, url.kind, url.collection);
      if (!one) co_return storage_error(one.error());
      if (!*one) co_return plain(404, "no such collection");
      // Only a depth 1 answer on a collection with at least kLargeAnswerObjects objects needs a
      // place, and only if a gate is set. The place is taken before the objects are listed, so a
      // refused request costs just the collection read.
      if (depth == 1 && (*one)->count >= kLargeAnswerObjects && state.gate) {
        pass = state.gate->enter(p.address);
        if (!pass) co_return report::large_answers_busy();
      }
      ms.push(collection_response(url.kind, address, **one));
      if (depth == 1) {
        auto objects = co_await state.store.dav_list_objects(p.tenant, p.address, url.kind, url.collection);
        if (!objects) co_return storage_error(objects.error());
        for (const auto& o : *objects) {
          // An object whose name fails the addressing check gets no entry, as its href could not
          // be used to fetch it.
          if (!dav::is_dav_addressable(o.name)) continue;
          ms.push(object_response(url.kind, address, url.collection, o.name, o.etag, o.size));
        }
      }
      break;
    }
    case DavUrl::Type::Object: {
      auto got = co_await state.store.dav_get_object(p.tenant, p.address, url.kind, url.collection, url.name);
      if (!got) co_return storage_error(got.error());
      if (!*got) co_return plain(404, "no such object");
      // The size is taken from the loaded data and the name from the stored object, not from the
      // URL.
      ms.push(object_response(url.kind, address, url.collection, (*got)->name, (*got)->etag, (*got)->data.size()));
      break;
    }
  }
  co_return multistatus(ms, state, request);
}

}  // namespace mirvak::davd
