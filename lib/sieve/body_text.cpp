/*
 * Parses the raw message and leaves the size limit to the text extraction.
 */
#include "sieve/body_text.hpp"

#include "mime/message.hpp"

namespace mirvak::sieve {

std::string decoded_body_text(std::string_view raw, std::size_t cap) {
  return mime::parse(raw).plain_text(cap);
}

}  // namespace mirvak::sieve
