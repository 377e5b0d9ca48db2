/*
 * Reduces text to forms in which lookalikes compare equal, with ICU supplying the character data.
 * An address goes through a chain: UTF-8 check, NFKC case fold in UTF-16, upper-casing if asked,
 * removal of marks on ASCII, back to UTF-8, then the confusable skeleton. The plain case fold
 * leaves that chain after the fold and converts straight back. A failed conversion gives nullopt,
 * but failing to open the shared spoof checker throws.
 */
#include "core/confusable.hpp"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uspoof.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/unicode.hpp"

namespace mirvak::core {

bool is_default_ignorable(char32_t c) noexcept {
  // ICU takes a signed 32-bit code point, so a large char32_t would turn negative in the cast.
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

namespace {

// Lets unique_ptr release the checker through uspoof_close, as ICU's C handles must not be
// deleted.
struct SpoofCloser {
  void operator()(USpoofChecker* c) const noexcept { uspoof_close(c); }
};

// One checker, opened once and never configured again; ICU allows
// concurrent checks on such a checker.
const USpoofChecker* spoof_checker() {
  // Initialising a function-local static is thread-safe, so concurrent first calls open one
  // checker. If the lambda throws, the static stays uninitialised and the next call tries again.
  static const std::unique_ptr<USpoofChecker, SpoofCloser> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU: cannot open the spoof checker");
    return std::unique_ptr<USpoofChecker, SpoofCloser>(c);
  }();
  return checker.get();
}

}  // namespace

std::optional<std::string> confusable_skeleton(std::string_view s) {
  // ICU counts lengths in int32_t. The limit leaves room for the enlarged buffer: 268435455 bytes
  // * 3 + 16 is 805306381, still below INT32_MAX.
  if (!is_valid_utf8(s) || s.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
  std::string out(s.size() * 3 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uspoof_getSkeletonUTF8(spoof_checker(), 0, s.data(), static_cast<int32_t>(s.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &status);
    // On overflow ICU still reports the full length in n, so the second attempt has a buffer that
    // fits, with one more place for the terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool is_visible_blank(char32_t c) noexcept { return c == 0x2800; }

namespace {

// The NFKC case fold of `s` in UTF-16, upper-cased as well when `capitals`.
std::optional<std::u16string> folded_utf16(std::string_view s, bool capitals);

// Drops each combining mark (general category Mn or Me) that sits on an
// ASCII character: after NFKC such a mark composed with nothing, and shows
// as a decoration of a plain letter ("bob" with U+0332 underneath, "test"
// with U+0301 above the t), which is read as the letter alone.
void drop_marks_on_ascii(std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  // False at the start, so a mark with nothing before it is kept.
  bool on_ascii = false;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    const std::size_t at = i;
    // Moves i past one code point, which is one or two units; copying from at to i keeps surrogate
    // pairs whole.
    U16_NEXT(text.data(), i, text.size(), c);
    const int8_t type = u_charType(c);
    // A mark leaves on_ascii as it was, so a stack of marks is treated alike: "b" with two U+0332
    // loses both, while marks after a Cyrillic letter all stay.
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK) {
      if (on_ascii) continue;
    } else {
      on_ascii = c < 0x80;
    }
    out.append(text, at, i - at);
  }
  text = std::move(out);
}

// UTF-16 back to UTF-8.
std::optional<std::string> utf8_of(const std::u16string& wide) {
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair four for its two units, so
  // no retry is needed.
  std::string narrow(wide.size() * 3 + 16, '\0');
  int32_t narrow_n = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(narrow.data(), static_cast<int32_t>(narrow.size()), &narrow_n, wide.data(),
              static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  narrow.resize(static_cast<std::size_t>(narrow_n));
  return narrow;
}

std::optional<std::string> skeleton_of_folded(std::string_view s, bool capitals) {
  auto folded = folded_utf16(s, capitals);
  if (!folded) return std::nullopt;
  drop_marks_on_ascii(*folded);
  auto narrow = utf8_of(*folded);
  if (!narrow) return std::nullopt;
  return confusable_skeleton(*narrow);
}

std::optional<std::u16string> folded_utf16(std::string_view s, bool capitals) {
  if (!is_valid_utf8(s) || s.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* fold = unorm2_getNFKCCasefoldInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  // UTF-8 to UTF-16, folded, and back.
  std::u16string wide(s.size() + 1, u'\0');
  // Valid UTF-8 never has fewer bytes than its UTF-16 form has units, so the buffer above is large
  // enough at once.
  int32_t wide_n = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_n, s.data(), static_cast<int32_t>(s.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Only a first guess: a few compatibility characters expand to more than four units, and the
  // loop then retries with the exact size.
  std::u16string folded(static_cast<std::size_t>(wide_n) * 4 + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = unorm2_normalize(fold, wide.data(), wide_n, folded.data(), static_cast<int32_t>(folded.size()),
                                       &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      folded.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    folded.resize(static_cast<std::size_t>(n));
    break;
  }
  // Catches a second overflow, which leaves the loop without a result.
  if (U_FAILURE(status)) return std::nullopt;
  if (!capitals) return folded;
  // Upper-casing can lengthen text, as a sharp s becomes "SS", so the result gets a buffer of its
  // own.
  std::u16string upper(folded.size() * 3 + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), folded.data(),
                                   static_cast<int32_t>(folded.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      upper.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    upper.resize(static_cast<std::size_t>(n));
    return upper;
  }
  return std::nullopt;
}

}  // namespace

// Keeps combining marks and takes no skeleton, so the result is still readable text.
std::optional<std::string> nfkc_casefold(std::string_view s) {
  auto folded = folded_utf16(s, false);
  if (!folded) return std::nullopt;
  return utf8_of(*folded);
}

std::optional<std::string> address_skeleton(std::string_view s) { return skeleton_of_folded(s, false); }

// Comparable only with other capital skeletons: "bob" goes through "BOB" here, but stays in small
// letters in address_skeleton.
std::optional<std::string> address_capital_skeleton(std::string_view s) { return skeleton_of_folded(s, true); }

}  // namespace mirvak::core
