// Our reading of real-world messages against Python's email package: the
// test writes our part trees to a dump file and runs testing/email_oracle.py,
// which parses the same files with email and reports every difference.
// Corpus: CPython's email test messages (Debian libpython3.11-testsuite) and
// our own torture messages in testdata/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "mime/message.hpp"

namespace mirvak::mime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCpythonCorpus = "/usr/lib/python3.11/test/test_email/data";

std::string source_dir() {
  const char* s = std::getenv("MIRVAK_SOURCE_DIR");
  return s ? s : MIRVAK_SOURCE_DIR_FALLBACK;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hex_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out.push_back(',');
    out += core::hex_encode(i);
  }
  return out.empty() ? "-" : out;
}

void dump_message(const Message& m, std::ostream& out);

void dump_part(const Message& m, std::size_t i, std::ostream& out) {
  const Part& p = m.part(i);
  bool container = p.kind == PartKind::Multipart || p.kind == PartKind::Message;
  std::size_t children = p.kind == PartKind::Multipart ? p.children.size() : p.kind == PartKind::Message ? 1 : 0;
  std::vector<std::string> params, names;
  if (p.content_type)
    for (const auto& prm : p.content_type->params) params.push_back(prm.name + "=" + prm.value);
  for (const auto& h : p.headers) names.emplace_back(h.name);
  bool text = p.kind == PartKind::Text || p.kind == PartKind::Html;
  std::string body = "-";
  if (!container) body = core::hex_encode(text ? m.body_text(i).data : m.body_bytes(i).data);
  if (body.empty()) body = "-";
  out << "PART\t" << p.media_type() << '\t' << (container ? 1 : 0) << '\t' << children << '\t'
      << p.charset().value_or("-") << '\t' << hex_list(params) << '\t' << hex_list(names) << '\t'
      << (text ? 1 : 0) << '\t' << body << '\n';
  if (p.kind == PartKind::Message) dump_message(*p.message, out);
  if (p.kind == PartKind::Multipart)
    for (auto c : p.children) dump_part(m, c, out);
}

void dump_message(const Message& m, std::ostream& out) { dump_part(m, 0, out); }

TEST(MimeOracle, AgreesWithPythonEmailOnRealMessages) {
  std::vector<fs::path> files;
  ASSERT_TRUE(fs::is_directory(kCpythonCorpus))
      << kCpythonCorpus << " is missing: scripts/install-deps installs libpython3.11-testsuite";
  for (const auto& e : fs::directory_iterator(kCpythonCorpus))
    if (e.path().filename().string().starts_with("msg_")) files.push_back(e.path());
  fs::path ours = fs::path(source_dir()) / "lib/mime/testdata";
  for (const auto& e : fs::directory_iterator(ours))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 40u);

  fs::path dump = fs::temp_directory_path() / ("mime-oracle-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(dump);
    for (const auto& f : files) {
      std::string raw = read_file(f);
      Message m = parse(raw);
      out << "MSG\t" << f.string() << '\n';
      dump_message(m, out);
      if (auto s = m.subject()) out << "SUBJECT\t" << core::hex_encode(*s) << '\n';
      for (const char* field : {"From", "To", "Cc"}) {
        if (auto list = m.addresses(field)) {
          std::vector<std::string> emails;
          for (const auto& a : list->flatten())
            if (a.email) emails.push_back(*a.email);
          out << "ADDR\t" << field << '\t' << hex_list(emails) << '\n';
        }
      }
    }
  }
  std::string script = (fs::path(source_dir()) / "lib/mime/testing/email_oracle.py").string();
  std::string cmd = "python3 '" + script + "' '" + dump.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  fs::remove(dump);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("messages compared, 0 with differences"), std::string::npos) << output;
}

}  // namespace
}  // namespace mirvak::mime
