/*
 * Renders a StoreError as text in two forms, one for display and one for logs or tests that need
 * the exact kind. Neither form shows the unavailable flag, so two unequal errors can print alike.
 */
#include "store/error.hpp"

#include <fmt/format.h>

namespace mirvak::store {

std::string StoreError::to_string() const {
  switch (kind_) {
    case Kind::Fdb: return "fdb: " + text_;
    case Kind::Blob: return "blob: " + text_;
    case Kind::Corruption: return "corruption detected: " + text_;
    case Kind::TooLarge:
      return fmt::format("object too large: {} bytes exceeds the {}-byte limit", size_, max_);
    case Kind::Policy: return text_;
    case Kind::Invalid: return "invalid argument: " + text_;
  }
  // Reached only if kind_ holds no listed enumerator; without a default label, compilers can warn
  // when a new Kind lacks a case.
  return text_;
}

std::string StoreError::debug() const {
  switch (kind_) {
    // {:?} quotes and escapes the text, so a line break prints as \n and the result stays on one
    // line.
    case Kind::Fdb: return fmt::format("Fdb({:?})", text_);
    case Kind::Blob: return fmt::format("Blob({:?})", text_);
    case Kind::Corruption: return fmt::format("Corruption({:?})", text_);
    // Doubled braces print as single ones: sizes 12 and 10 give TooLarge { size: 12, max: 10 }.
    case Kind::TooLarge: return fmt::format("TooLarge {{ size: {}, max: {} }}", size_, max_);
    case Kind::Policy:
      return fmt::format("Policy {{ permanent: {}, text: {:?} }}", permanent_, text_);
    case Kind::Invalid: return fmt::format("Invalid({:?})", text_);
  }
  return text_;
}

}  // namespace mirvak::store
