// AWS Signature Version 4 for S3 requests with static credentials.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::store {

struct SigV4Key {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

struct SigV4Request {
  std::string method;
  std::string canonical_uri;    // the request path exactly as sent (already percent-encoded)
  std::string canonical_query;  // sorted, encoded "a=b&c=d"; empty when there is none
  // Every header to sign, including host and x-amz-date; names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_sha256_hex;
};

// The Authorization header value for the request at the given time
// ("YYYYMMDDTHHMMSSZ", the value of its x-amz-date header).
std::string sigv4_authorization(const SigV4Request& request, const SigV4Key& key,
                                std::string_view amz_date);

// "YYYYMMDDTHHMMSSZ" for the current UTC time.
std::string amz_date_now();

// Percent-encoding of one path segment or query component as S3 expects:
// everything but A-Z a-z 0-9 - _ . ~ is encoded, with upper-case hex digits.
std::string aws_uri_encode(std::string_view text);

}  // namespace mirvak::store
