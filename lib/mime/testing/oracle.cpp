/*
 * Turns our parser's reading of each file into a tab-separated text dump, hands that dump to a
 * Python script and reports the script's verdict. run_oracle writes a MSG line for each file,
 * dump_part adds the PART lines of its tree, and SUBJECT and ADDR lines follow. Parameters, header
 * names, bodies, subjects and addresses go out in hex, so a tab or line feed in them cannot break
 * a record.
 */
#include "mime/testing/oracle.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/bytes.hpp"
#include "mime/message.hpp"

namespace mirvak::mime::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "-" stands for an empty result, so the column is never blank. {"a", "b"} gives "61,62".
std::string hex_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out.push_back(',');
    out += core::hex_encode(i);
  }
  return out.empty() ? "-" : out;
}

// Writes a part before its children, depth first; the child count lets a reader rebuild the tree
// from the flat lines. An enclosed message counts as one child and restarts at its own part 0.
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
  // Containers keep "-" here. An empty leaf body becomes "-" too, so the container column is what
  // tells the two apart.
  if (!container) body = core::hex_encode(text ? m.body_text(i).data : m.body_bytes(i).data);
  if (body.empty()) body = "-";
  out << "PART\t" << p.media_type() << '\t' << (container ? 1 : 0) << '\t' << children << '\t'
      << p.charset().value_or("-") << '\t' << hex_list(params) << '\t' << hex_list(names) << '\t'
      << (text ? 1 : 0) << '\t' << body << '\n';
  if (p.kind == PartKind::Message) dump_part(*p.message, 0, out);
  if (p.kind == PartKind::Multipart)
    for (auto c : p.children) dump_part(m, c, out);
}

}  // namespace

std::string source_dir() {
  const char* s = std::getenv("MIRVAK_SOURCE_DIR");
  return s ? s : MIRVAK_SOURCE_DIR_FALLBACK;
}

OracleResult run_oracle(const std::vector<fs::path>& files) {
  // The process id keeps concurrent test processes apart, the counter the calls within one
  // process.
  static int counter = 0;
  fs::path dump = fs::temp_directory_path() /
                  ("mime-oracle-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt");
  {
    // The enclosing block closes the stream, and so flushes it, before the script opens the dump.
    std::ofstream out(dump);
    for (const auto& f : files) {
      std::string raw = read_file(f);
      Message m = parse(raw);
      out << "MSG\t" << f.string() << '\n';
      dump_part(m, 0, out);
      if (auto s = m.subject()) out << "SUBJECT\t" << core::hex_encode(*s) << '\n';
      for (const char* field : {"From", "To", "Cc"}) {
        // A missing field writes no ADDR line, while a field that is there without an email
        // address writes "-".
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
  OracleResult r;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) {
    r.output = "cannot run " + cmd;
    return r;
  }
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) r.output.append(buf, n);
  int status = ::pclose(pipe);
  fs::remove(dump);
  // Exit status 0 alone is not enough: the summary must be there too. "compared, 10 with
  // differences" does not match, because the 0 has to follow the comma and space.
  r.passed = status == 0 && r.output.find("messages compared, 0 with differences") != std::string::npos;
  return r;
}

}  // namespace mirvak::mime::testing
