// Hosted domain names: the one form in which a domain is stored, looked up
// and compared, and the form shown to people.
//
// The stored form is the A-label form (IDNA 2008 with the UTS #46 mapping,
// so letter case and Unicode forms of one name give the same bytes): ASCII
// letters, digits and hyphens, lower case, labels of 1 to 63 octets joined by
// single dots, at most 253 octets, no trailing dot. Surrounding white space is
// trimmed. Anything else (underscores, empty labels, IP literals, text that
// is not valid UTF-8 or has characters IDNA 2008 disallows) is refused with
// an Invalid error "invalid domain name \"<name>\": <reason>".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "admin/error.hpp"

namespace mirvak::admin {

struct DomainName {
  std::string ascii;    // the A-label form: stored, indexed and compared
  std::string unicode;  // the U-label form, for display
  friend bool operator==(const DomainName&, const DomainName&) = default;
};

std::expected<DomainName, AdminError> normalize_domain(std::string_view text);

// The U-label form of a stored (A-label) name; the name itself when it has
// no valid U-label form.
std::string display_domain(std::string_view ascii);

}  // namespace mirvak::admin
