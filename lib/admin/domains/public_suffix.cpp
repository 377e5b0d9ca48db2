/*
 * Decides whether a tenant may add a stored name, and words the reason when not. unregistrable
 * runs three tests in order, and the first that matches gives the message: no dot, a special-use
 * top label, a public suffix according to libpsl.
 */
#include "admin/domains/public_suffix.hpp"

#include <libpsl.h>

#include "core/env.hpp"

namespace mirvak::admin {

namespace {

const psl_ctx_t* suffix_list() {
  // Loaded once, on first use, even with several threads calling, and kept until the process ends.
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
  // Both sections of the list count, but a top-level name the list lacks is not taken for a
  // suffix.
  return psl_is_public_suffix2(ctx, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::optional<std::string_view> special_use_top(std::string_view ascii) {
  // Special-use names resolve nowhere on the internet (or only on the local
  // link, through Tor, or to loopback): no one can register or own them.
  static constexpr std::string_view kSpecialUse[] = {"local", "localhost", "invalid", "onion", "arpa", "alt"};
  // "printer.local" gives "local". A bare "local" has no dot and gives nullopt; unregistrable has
  // already caught it as a single label. The view returned points into the static table, so it
  // outlives the argument.
  const auto dot = ascii.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view top = ascii.substr(dot + 1);
  for (std::string_view s : kSpecialUse)
    if (top == s) return s;
  return std::nullopt;
}

std::optional<std::string> unregistrable(std::string_view ascii) {
  if (ascii.find('.') == std::string_view::npos)
    return "domain " + core::env::debug_quote(ascii) +
           " is a single-label name; a tenant adds a domain registered under a public suffix";
  if (auto top = special_use_top(ascii))
    return "domain " + core::env::debug_quote(ascii) + " is a special-use name (." + std::string(*top) +
           "); a tenant adds a domain registered under a public suffix";
  if (is_public_suffix(ascii))
    return "domain " + core::env::debug_quote(ascii) +
           " is a public suffix; a tenant adds a domain registered under it, not the suffix itself";
  return std::nullopt;
}

}  // namespace mirvak::admin
