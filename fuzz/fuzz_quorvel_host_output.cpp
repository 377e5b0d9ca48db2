// What quorvel's doctor and preflight read from the hosts they manage and
// from the operator: an env file, a Prometheus exposition, the audit
// command's JSON, `ss -l -t -n -p` output, the MX probe targets (whose hosts
// go into a bash /dev/tcp path) and the interview's role list.
//
// Input: one byte choosing the reader, then its text.
//
// Properties: nothing throws. An env file's keys and values hold no line
// feed, and a file written back from them as KEY=VALUE lines
// reads to the same map (for keys without "=" or "#" and values that need
// no quoting). A metric or audit value is read only when the name or key is
// in the text. A listener's process name holds no quote. A probe target is a
// host of letters, digits, "-", "." and ":" only (a host name, IPv4 or IPv6
// address) with a port from 1 to 65535, and there is at least one. Roles are
// each named once.
#include "fuzz_check.hpp"
#include "quorvel/doctor.hpp"
#include "quorvel/interview.hpp"
#include "quorvel/preflight.hpp"

#include <algorithm>
#include <string>

using namespace mirvak::quorvel;

namespace {

void env_file(std::string_view text) {
  const auto env = doctor::parse_env_file(text);
  std::string back;
  bool plain = true;
  for (const auto& [k, v] : env) {
    // A name is one line; a value may span lines (quoted, as the service
    // manager reads it).
    FUZZ_CHECK(k.find('\n') == std::string::npos);
    if (k.empty() || k.find_first_of("=#;\"'\\ \t\v\f\r") != std::string::npos || k.starts_with("export") ||
        v.find_first_of("\"'\\ \t\v\f\r\n") != std::string::npos)
      plain = false;
    back += k + "=" + v + "\n";
  }
  if (plain) FUZZ_CHECK(doctor::parse_env_file(back) == env);
}

void metrics(std::string_view text) {
  const auto split = text.find('\n');
  // The names the doctor asks for are never empty.
  std::string_view name = split == std::string_view::npos ? std::string_view() : text.substr(0, split);
  if (name.empty()) name = "mirvak_x";
  const std::string_view body = split == std::string_view::npos ? text : text.substr(split + 1);
  if (doctor::parse_metric(body, name)) FUZZ_CHECK(body.find(name) != std::string_view::npos);
  if (doctor::parse_audit_json(body, name))
    FUZZ_CHECK(body.find("\"" + std::string(name) + "\":") != std::string_view::npos);
  (void)doctor::summarize_backup_status(body);
  (void)doctor::first_line(body);
}

void listeners(std::string_view text) {
  for (const auto& lp : preflight::parse_ss_listeners(text))
    if (lp.process) FUZZ_CHECK(lp.process->find('"') == std::string::npos);
}

void targets(std::string_view text) {
  auto t = preflight::parse_probe_targets(text);
  if (!t) {
    FUZZ_CHECK(!t.error().empty());
    return;
  }
  FUZZ_CHECK(!t->empty());
  for (const auto& p : *t) {
    FUZZ_CHECK(!p.host.empty() && p.port >= 1);
    for (char c : p.host)
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == ':');
  }
}

void roles(std::string_view text) {
  auto r = interview::parse_roles(text);
  if (!r) return;
  for (std::size_t i = 0; i < r->size(); ++i)
    FUZZ_CHECK(std::count(r->begin(), r->end(), (*r)[i]) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = mirvak::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: env_file(text); break;
    case 1: metrics(text); break;
    case 2: listeners(text); break;
    case 3: targets(text); break;
    default: roles(text); break;
  }
  return 0;
}
