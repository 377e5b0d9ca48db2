/*
 * Makes keys, runs shell commands and builds zone lines for the mail authentication tests. The key
 * makers go through shell(), which passes input and output through files in a temporary directory
 * and turns a nonzero exit status into an exception. Key files are written to the caller's
 * directory, which has to exist first.
 */
#include "mailauth/testing/fixture.hpp"

#include "net/testing/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mirvak::mailauth::testing {

std::string temp_dir() { return net::testing::temp_dir("mailauth").string(); }

std::string shell(const std::string& command, const std::string& input) {
  const net::testing::TempDir dir("mailauth-shell");
  const std::string in_file = dir.sub("in");
  const std::string out_file = dir.sub("out");
  // The unnamed stream is closed at the end of this statement, so the input is written out before
  // the command starts.
  std::ofstream(in_file, std::ios::binary) << input;
  // Parentheses make the redirections cover a whole pipeline or list, not just one command of it.
  std::string full = "(" + command + ") < '" + in_file + "' > '" + out_file + "'";
  int rc = std::system(full.c_str());
  std::ifstream in(out_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (rc != 0) throw std::runtime_error("command failed: " + command);
  return ss.str();
}

std::string peer_script() {
  const char* src = std::getenv("MIRVAK_SOURCE_DIR");
  std::filesystem::path base = src ? src : MIRVAK_TEST_SOURCE_DIR;
  return (base / "lib/mailauth/testing/peer.py").string();
}

static std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

KeyPair make_rsa(const std::string& dir, const std::string& name, int bits) {
  KeyPair k;
  k.pem_file = dir + "/" + name + ".pem";
  shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + k.pem_file +
        " 2>/dev/null");
  k.pem = read(k.pem_file);
  k.p = trim(shell("openssl pkey -in " + k.pem_file + " -pubout -outform DER | base64 -w0"));
  k.dkimpy_key = k.pem_file;
  return k;
}

KeyPair make_ed25519(const std::string& dir, const std::string& name) {
  KeyPair k;
  k.pem_file = dir + "/" + name + ".pem";
  shell("openssl genpkey -algorithm ed25519 -out " + k.pem_file);
  k.pem = read(k.pem_file);
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, which are what p=
  // carries; for RSA the whole DER structure is used.
  k.p = trim(shell("openssl pkey -in " + k.pem_file + " -pubout -outform DER | tail -c 32 | base64 -w0"));
  std::string seed = dir + "/" + name + ".seed";
  // The private DER likewise ends with the 32-byte seed.
  shell("openssl pkey -in " + k.pem_file + " -outform DER | tail -c 32 | base64 -w0 > " + seed);
  k.dkimpy_key = seed;
  return k;
}

std::string txt_record(const std::string& name, const std::string& text) {
  std::string out = name + " 300 IN TXT";
  // A text of 450 characters gives strings of 200, 200 and 50; an empty text skips the loop and
  // gets its "" below.
  for (std::size_t i = 0; i < text.size(); i += 200) out += " \"" + text.substr(i, 200) + "\"";
  if (text.empty()) out += " \"\"";
  return out + "\n";
}

}  // namespace mirvak::mailauth::testing
