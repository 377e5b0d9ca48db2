// The S3 backend of BlobStore: path-style requests to the configured
// endpoint, signed with AWS Signature Version 4 and the static credential.
#pragma once

#include "net/http_client.hpp"
#include "store/blobs/blob.hpp"

#include <cstddef>
#include <memory>

namespace mirvak::store {

// The HTTP settings BlobStore::connect uses: generous time-outs for bodies of
// many megabytes, a body limit far above any message or upload limit, and
// kept connections (no TLS handshake per object).
net::HttpClientOptions s3_http_options();

// The S3 client for this configuration over the given HTTP client (tests
// hand in one whose connector and trust store they control). Performs no
// request and cannot fail; a malformed endpoint shows at the first request
// as "failed to construct request".
std::shared_ptr<BlobStore> connect_s3(BlobConfig config, net::HttpClient http);

// The same with the number of entries the spool sweep asks for in one
// listing page (at least 1; the object store may give fewer).
std::shared_ptr<BlobStore> connect_s3(BlobConfig config, net::HttpClient http, std::size_t sweep_page);

}  // namespace mirvak::store
