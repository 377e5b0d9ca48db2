// What the S3 client reads from an object store's replies: the error
// document's <Code>, the elements of upload and listing documents, their
// entities and time stamps. Properties: nothing throws; an error code is
// empty or 1..128 letters, digits, ".", "_", "-"; each element found is a
// piece of the body; text written with its entities escaped reads back as
// the text; a time stamp written for a date of 1970..9999 reads back as its
// milliseconds.
#include "core/time.hpp"
#include "fuzz_check.hpp"
#include "store/blobs/s3_xml.hpp"

#include <cctype>
#include <cstdio>
#include <string>

using namespace mirvak::store::s3xml;

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = mirvak::fuzz::as_text(data, size);
  const std::string code = error_code(body);
  FUZZ_CHECK(code.size() <= 128);
  for (unsigned char c : code) FUZZ_CHECK(std::isalnum(c) || c == '.' || c == '_' || c == '-');
  for (std::string_view tag : {"Key", "UploadId", "Contents"})
    for (std::string_view e : xml_elements(body, tag))
      FUZZ_CHECK(e.data() >= body.data() && e.data() + e.size() <= body.data() + body.size());
  (void)xml_value(body, "NextContinuationToken");
  (void)s3_time_ms(body);

  const std::string doc = "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><UploadId>" + escaped(body) +
                          "</UploadId></InitiateMultipartUploadResult>";
  const auto back = xml_value(doc, "UploadId");
  FUZZ_CHECK(back && *back == body);

  if (size >= 6) {
    const int year = 1970 + (data[0] | data[1] << 8) % 8030, month = 1 + data[2] % 12, day = 1 + data[3] % 28;
    const int hour = data[4] % 24, minute = data[5] % 60;
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:07.250Z", year, month, day, hour, minute);
    const std::int64_t want =
        ((mirvak::core::days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + 7250;
    FUZZ_CHECK(s3_time_ms(stamp) == want);
  }
  return 0;
}
