#include "core/confusable.hpp"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/unicode.hpp"

namespace mirvak::core {

bool is_default_ignorable(char32_t c) noexcept {
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

namespace {

struct SpoofCloser {
  void operator()(USpoofChecker* c) const noexcept { uspoof_close(c); }
};

// One checker, opened once and never configured again; ICU allows
// concurrent checks on such a checker.
const USpoofChecker* spoof_checker() {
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
  if (!is_valid_utf8(s) || s.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
  std::string out(s.size() * 3 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uspoof_getSkeletonUTF8(spoof_checker(), 0, s.data(), static_cast<int32_t>(s.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &status);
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

}  // namespace mirvak::core
