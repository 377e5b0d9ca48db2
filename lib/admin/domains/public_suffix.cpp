#include "admin/domains/public_suffix.hpp"

#include <libpsl.h>

#include "core/env.hpp"

namespace mirvak::admin {

namespace {

const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest("/usr/share/publicsuffix/public_suffix_list.dafsa");
    return c ? c : psl_builtin();
  }();
  return ctx;
}

}  // namespace

bool is_public_suffix(std::string_view ascii) {
  const psl_ctx_t* ctx = suffix_list();
  if (!ctx) return false;
  const std::string name(ascii);
  return psl_is_public_suffix2(ctx, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::optional<std::string> unregistrable(std::string_view ascii) {
  if (ascii.find('.') == std::string_view::npos)
    return "domain " + core::env::debug_quote(ascii) +
           " is a single-label name; a tenant adds a domain registered under a public suffix";
  if (is_public_suffix(ascii))
    return "domain " + core::env::debug_quote(ascii) +
           " is a public suffix; a tenant adds a domain registered under it, not the suffix itself";
  return std::nullopt;
}

}  // namespace mirvak::admin
