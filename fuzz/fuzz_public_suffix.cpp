// The check a tenant's own route makes of a domain name before adding it
// (admin/domains/public_suffix.hpp): the name as the route stores it
// (normalize_domain, admin/domains/names.hpp), then unregistrable(), which
// refuses a single-label name, a special-use name and a public suffix.
//
// The input is the name as the tenant sends it.
//
// Properties: a refusal is one of the three texts, naming the stored name; a
// single-label name is refused as such; a name refused as a public suffix
// has no registrable domain in the list; a name taken is at or below its
// registrable domain (the name itself, or a name ending in "." and it), so
// the route adds only names that can be registered; the answer for a name
// is the same each time it is asked.
#include "admin/domains/names.hpp"
#include "admin/domains/public_suffix.hpp"
#include "fuzz_check.hpp"

#include <libpsl.h>

#include <string>

using namespace mirvak;

namespace {

// The list the check reads (public_suffix.cpp).
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest("/usr/share/publicsuffix/public_suffix_list.dafsa");
    return c ? c : psl_builtin();
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const psl_ctx_t* ctx = suffix_list();
  if (ctx == nullptr) return 0;
  auto name = admin::normalize_domain(fuzz::as_text(data, size));
  if (!name) return 0;
  const std::string& ascii = name->ascii;
  const auto why = admin::unregistrable(ascii);
  FUZZ_CHECK(admin::unregistrable(ascii) == why);
  const bool single = ascii.find('.') == std::string::npos;
  const char* registrable = psl_registrable_domain(ctx, ascii.c_str());
  if (why) {
    FUZZ_CHECK(why->starts_with("domain \"" + ascii + "\" is a "));
    if (single) {
      FUZZ_CHECK(why->ends_with(" is a single-label name; a tenant adds a domain registered under a public suffix"));
    } else if (admin::special_use_top(ascii)) {
      FUZZ_CHECK(why->ends_with("); a tenant adds a domain registered under a public suffix"));
    } else {
      FUZZ_CHECK(why->ends_with(" is a public suffix; a tenant adds a domain registered under it, not the suffix "
                                "itself"));
      FUZZ_CHECK(admin::is_public_suffix(ascii));
      FUZZ_CHECK(registrable == nullptr);
    }
    return 0;
  }
  FUZZ_CHECK(!single && !admin::special_use_top(ascii) && !admin::is_public_suffix(ascii));
  FUZZ_CHECK(registrable != nullptr);
  const std::string_view r(registrable);
  FUZZ_CHECK(ascii == r || (ascii.size() > r.size() && ascii.ends_with(r) && ascii[ascii.size() - r.size() - 1] == '.'));
  return 0;
}
