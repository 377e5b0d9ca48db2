// Charset conversion to UTF-8 through ICU converters, one small cache of
// opened converters per thread (opening one costs far more than converting a
// typical body).
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "mime/header.hpp"

namespace mirvak::mime {
namespace {

// Windows-1252's mapping of 0x80..0x9F (0 where the code page leaves a hole:
// those bytes keep their Latin-1 control meaning).
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Charset names that are UTF-8 or a subset of it for our purposes.
bool utf8_family(const std::string& cs) {
  return cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii" ||
         cs == "ansi_x3.4-1968" || cs == "iso646-us" || cs == "us" || cs == "x-unknown" ||
         cs == "unknown-8bit" || cs == "default" || cs == "x-user-defined";
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

struct CacheEntry {
  std::string name;
  ConverterPtr conv;  // null: ICU does not know the name
};

// Called by ICU for each invalid or unmapped sequence: note it, then let the
// standard substitution put U+FFFD.
void note_and_substitute(const void* context, UConverterToUnicodeArgs* args,
                         const char* code_units, int32_t length, UConverterCallbackReason reason,
                         UErrorCode* err) {
  if (reason == UCNV_ILLEGAL || reason == UCNV_UNASSIGNED || reason == UCNV_IRREGULAR) {
    bool* flag = *static_cast<bool* const*>(context);
    if (flag) *flag = true;
  }
  UCNV_TO_U_CALLBACK_SUBSTITUTE(nullptr, args, code_units, length, reason, err);
}

struct ThreadCache {
  std::vector<CacheEntry> entries;  // most recently used last
  bool* flag = nullptr;             // where the callback reports damage

  UConverter* get(const std::string& name) {
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (entries[i].name == name) {
        if (i + 1 != entries.size()) {
          CacheEntry e = std::move(entries[i]);
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
          entries.push_back(std::move(e));
        }
        return entries.back().conv.get();
      }
    }
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr conv(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) conv.reset();
    if (conv) {
      UErrorCode st = U_ZERO_ERROR;
      ucnv_setToUCallBack(conv.get(), note_and_substitute, &flag, nullptr, nullptr, &st);
      if (U_FAILURE(st)) conv.reset();
    }
    if (entries.size() >= 16) entries.erase(entries.begin());
    entries.push_back(CacheEntry{name, std::move(conv)});
    return entries.back().conv.get();
  }
};

ThreadCache& cache() {
  thread_local ThreadCache c;
  return c;
}

// Names ICU does not know (or maps differently from what mail means by them).
std::string canonical(std::string cs) {
  if (cs == "latin1" || cs == "latin-1" || cs == "l1") return "iso-8859-1";
  if (cs == "ks_c_5601-1987" || cs == "ks_c_5601" || cs == "euc_kr") return "windows-949";
  if (cs == "gb2312" || cs == "x-gbk" || cs == "gbk") return "gb18030";
  if (cs == "x-sjis" || cs == "shift-jis" || cs == "sjis") return "shift_jis";
  if (cs == "cp-850") return "ibm-850";
  if (cs == "utf-7") return "utf-7";
  return cs;
}

bool convert(UConverter* conv, std::string_view bytes, std::string& out, bool* problem) {
  ucnv_reset(conv);
  ThreadCache& c = cache();
  c.flag = problem;
  std::vector<UChar> u16(bytes.size() + 16);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  std::string tmp;
  for (;;) {
    UChar* target = u16.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(conv, &target, u16.data() + u16.size(), &src, src_end, nullptr, true, &status);
    // UTF-16 to UTF-8 by hand: short and avoids another ICU round trip.
    std::size_t n = static_cast<std::size_t>(target - u16.data());
    for (std::size_t i = 0; i < n; ++i) {
      char32_t cp = u16[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
        ++i;
      }
      core::append_utf8(out, cp);
    }
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    c.flag = nullptr;
    return U_SUCCESS(status);
  }
}

}  // namespace

std::string bytes_to_utf8(std::string_view bytes) {
  if (core::is_ascii(bytes) || core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0 && kCp1252High[b - 0x80] != 0) {
      core::append_utf8(out, kCp1252High[b - 0x80]);
    } else {
      core::append_utf8(out, b);
    }
  }
  return out;
}

bool charset_known(std::string_view charset) {
  std::string cs = canonical(core::ascii_lower(charset));
  if (utf8_family(cs)) return true;
  return cache().get(cs) != nullptr;
}

bool reads_as_utf8(std::string_view bytes, std::string_view charset) {
  const std::string cs = canonical(core::ascii_lower(core::trim_white_space(charset)));
  return utf8_family(cs) && (core::is_ascii(bytes) || core::is_valid_utf8(bytes));
}

std::string to_utf8(std::string_view bytes, std::string_view charset, bool* problem) {
  std::string cs = canonical(core::ascii_lower(core::trim_white_space(charset)));
  if (utf8_family(cs)) {
    if (core::is_ascii(bytes) || core::is_valid_utf8(bytes)) return std::string(bytes);
    if (cs == "utf-8" || cs == "utf8") {
      if (problem) *problem = true;
      return core::decode_utf8_lossy(bytes);
    }
    // Declared ASCII (or nothing) but 8-bit: the common case is Latin-1 or
    // Windows-1252 sent without a label.
    if (problem) *problem = true;
    return bytes_to_utf8(bytes);
  }
  UConverter* conv = cache().get(cs);
  if (!conv) {
    if (problem) *problem = true;
    return bytes_to_utf8(bytes);
  }
  if (core::is_ascii(bytes) && cs != "utf-7" && cs.rfind("utf-16", 0) != 0 &&
      cs.rfind("utf-32", 0) != 0 && cs.rfind("ucs", 0) != 0 && cs != "iso-2022-jp" &&
      cs.rfind("hz", 0) != 0) {
    // Every ASCII-compatible charset reads plain ASCII unchanged.
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  if (!convert(conv, bytes, out, problem) && problem) *problem = true;
  return out;
}

}  // namespace mirvak::mime
