// `quorvel dns-check`: asks the platform which DNS records a hosted domain
// must publish, prints them with the server's verification status, and with
// --wait polls (asking the server to re-verify) until every probed record is
// live or the time limit passes.
#pragma once

#include "quorvel/cli.hpp"
#include "quorvel/doctor.hpp"

#include <boost/json/fwd.hpp>

#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace mirvak::quorvel::dnscheck {

struct RecordRow {
  std::string record_type;
  std::string name;
  std::string value;
  std::string purpose;
  bool verified = false;
  bool checked = false;

  // A DKIM key of the domain is always probed (its published p= against
  // the key's): the server answers `checked` false for it only when the
  // look-up got no answer, which leaves it to publish and to verify.
  bool probed() const { return checked || (purpose == "dkim" && !value.empty()); }
  bool pending() const { return probed() && !verified; }
};

// The server's environment file, completed from the admin credential file
// when it has no MIRVAK_ADMIN_CLIENT_ID (entries of the first file win);
// an unreadable file counts as empty.
doctor::EnvMap credential_env(const std::string& env_path, const std::string& admin_env_path);
std::expected<std::vector<RecordRow>, std::string> parse_records(const boost::json::value& answer);
void render_rows(const std::vector<RecordRow>& rows, std::ostream& out);
int cmd_dns_check(const std::vector<std::string>& words, cli::Io& io);

}  // namespace mirvak::quorvel::dnscheck
