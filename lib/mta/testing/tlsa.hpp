// TLSA record data for the tests' certificates.
#pragma once

#include <string>

namespace mirvak::mta::testing {

// SHA-256 of the public key of the PEM certificate in `cert_file`: the data
// of a "3 1 1" TLSA record, as raw bytes.
std::string spki_sha256(const std::string& cert_file);

}  // namespace mirvak::mta::testing
