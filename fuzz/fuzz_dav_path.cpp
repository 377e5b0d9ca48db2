// The DAV path grammar (dav/path.hpp).
//
// Properties: every text of a parsed location is a safe segment (no empty,
// ".", "..", "/", "\" or NUL), so no path names anything outside its
// account's tree; the hrefs written for a location parse back to it.
#include "dav/path.hpp"
#include "fuzz_check.hpp"

using namespace mirvak;
using namespace mirvak::dav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = fuzz::as_text(data, size);
  auto r = parse_path(path);
  auto* url = std::get_if<DavUrl>(&r);
  if (!url) {
    const auto& e = std::get<PathError>(r);
    // Refused segments are unsafe, or an object segment whose name less its
    // suffix would be ("", ".", "..").
    if (e.kind == PathError::Kind::UnsafeSegment) {
      std::string_view name = e.segment;
      if (name.ends_with(".ics") || name.ends_with(".vcf")) name.remove_suffix(4);
      FUZZ_CHECK(!is_dav_addressable(e.segment) || !is_dav_addressable(name));
    }
    return 0;
  }
  if (url->type == DavUrl::Type::Root) return 0;
  FUZZ_CHECK(is_dav_addressable(url->account));
  if (url->type == DavUrl::Type::PrincipalPath) {
    const std::string href = principal_href(url->account);
    if (href.size() > kMaxPathBytes) return 0;  // decoding can grow a segment
    auto back = parse_path(href);
    FUZZ_CHECK(std::holds_alternative<DavUrl>(back) && std::get<DavUrl>(back).account == url->account);
    return 0;
  }
  if (url->type == DavUrl::Type::Home) return 0;
  FUZZ_CHECK(is_dav_addressable(url->collection));
  if (url->type == DavUrl::Type::Collection) {
    const std::string href = collection_href(url->kind, url->account, url->collection);
    if (href.size() > kMaxPathBytes) return 0;
    auto back = parse_path(href);
    FUZZ_CHECK(std::holds_alternative<DavUrl>(back) && std::get<DavUrl>(back) == *url);
    return 0;
  }
  FUZZ_CHECK(is_dav_addressable(url->segment));
  FUZZ_CHECK(!url->name.empty());
  const std::string href = object_href(url->kind, url->account, url->collection, url->name);
  if (href.size() > kMaxPathBytes) return 0;
  auto back = parse_path(href);
  FUZZ_CHECK(std::holds_alternative<DavUrl>(back));
  const auto& b = std::get<DavUrl>(back);
  FUZZ_CHECK(b.type == DavUrl::Type::Object && b.account == url->account &&
             b.collection == url->collection && b.name == url->name);
  return 0;
}
