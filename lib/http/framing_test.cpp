/*
 * Checks the Transfer-Encoding rule against a table of heads, and the joining of repeated
 * Content-Length fields against exact field lists. Both tests build Headers directly, with no
 * parser or connection.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

namespace mirvak::http {
namespace {

TEST(Framing, OneRuleForTheServerAndItsChecks) {
  struct Case {
    // A list and not a map, so that a case can repeat a field name and fix the order.
    std::vector<std::pair<std::string, std::string>> fields;
    Version version;
    unsigned want;
  };
  const Case cases[] = {
      {{}, Version::Http11, 0},
      {{{"Content-Length", "5"}}, Version::Http11, 0},
      {{{"Transfer-Encoding", "chunked"}}, Version::Http11, 0},
      {{{"Transfer-Encoding", "Chunked"}}, Version::Http11, 0},
      {{{"Transfer-Encoding", " , chunked ,"}}, Version::Http11, 0},   // empty elements do not count
      {{{"Transfer-Encoding", "chunked, chunked"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked,chunked,"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked, gzip"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "gzip"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", ""}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked"}}, Version::Http10, 400},
      {{{"Transfer-Encoding", "gzip, chunked"}}, Version::Http11, 501},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, Version::Http11, 501},
  };
  for (const auto& c : cases) {
    Headers h;
    // Spells out the head, to tell which case failed.
    std::string shown;
    for (const auto& [k, v] : c.fields) {
      h.add(k, v);
      shown += k + ": " + v + "; ";
    }
    EXPECT_EQ(framing_refusal(h, c.version), c.want) << shown;
    // ambiguous_body_length takes no version and stands for HTTP/1.1, so the HTTP/1.0 case is left
    // out. It must be false for the 501 cases as well as for 0.
    if (c.version == Version::Http11) {
      EXPECT_EQ(ambiguous_body_length(h), c.want == 400) << shown;
    }
  }
}

TEST(Framing, ContentLengthsOfOneNumberBecomeOneField) {
  Headers h;
  h.add("Host", "a");
  h.add("Content-Length", "04");
  h.add("X-Other", "b");
  h.add("content-length", "4");
  merge_content_lengths(h, 4);
  // The joined field keeps the place and spelling of the first one; "04" becomes "4", and the
  // later lower-case field is gone.
  const std::vector<Headers::Field> want{{"Host", "a"}, {"Content-Length", "4"}, {"X-Other", "b"}};
  EXPECT_EQ(std::vector<Headers::Field>(h.begin(), h.end()), want);

  // One field, as the client wrote it.
  Headers one;
  one.add("Content-Length", "007");
  merge_content_lengths(one, 7);
  // "007" stays as written: a single field is not rewritten even when its number has a shorter
  // form.
  EXPECT_EQ(one.get("content-length"), "007");
}

}  // namespace
}  // namespace mirvak::http
