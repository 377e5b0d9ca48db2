// Test fixture helpers: keys made with the openssl command, the third-party
// peer script, and a loopback DNS server with the test's records.
#pragma once

#include <string>

namespace mirvak::mailauth::testing {

// Runs a shell command with the given standard input; gives its standard output.
std::string shell(const std::string& command, const std::string& input = {});
// A private directory, removed when the test program ends.
std::string temp_dir();
// The peer script's path.
std::string peer_script();

struct KeyPair {
  std::string pem_file;   // private key, PKCS#8 PEM
  std::string pem;        // its text
  std::string p;          // base64 public key as a DKIM key record's p= value
  std::string dkimpy_key; // what dkimpy's signer takes (PEM for RSA, base64 seed for Ed25519)
};
KeyPair make_rsa(const std::string& dir, const std::string& name, int bits = 2048);
KeyPair make_ed25519(const std::string& dir, const std::string& name);
// A TXT record line for a zone file, the text split into 255-byte strings.
std::string txt_record(const std::string& name, const std::string& text);

}  // namespace mirvak::mailauth::testing
