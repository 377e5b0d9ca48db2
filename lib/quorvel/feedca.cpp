/*
 * Creates the cell-feed CA and the leaf for one cell by running openssl, and wraps both jobs as
 * engine steps over a shared FeedCa world. The state lives on disk: ca.crt and ca.key in the CA
 * directory, and the key, request, extension file and certificate of a cell under issued/. The CA
 * step has to come before the issuing step, which refuses to work without both CA files.
 * verify_issued decides whether a leaf is already good and also closes the issuing act, so both
 * judge by the same test.
 */
#include "quorvel/feedca.hpp"

#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace mirvak::quorvel::feedca {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a path that cannot be examined into false instead of an exception.
bool is_regular(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::expected<void, std::string> set_mode(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected("chmod 600 " + path + ": " + std::strerror(errno));
  return {};
}

// Creates missing parents too. A directory that already exists is no error, so reruns pass through
// here.
std::expected<void, std::string> mkdirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir " + dir + ": " + ec.message());
  return {};
}

}  // namespace

// The step name is built from w.cell_id because the parameter has already been moved from at that
// point.
FeedCa FeedCa::make(std::string ca_dir, std::string cell_id, bool init_ca) {
  FeedCa w{std::move(ca_dir), std::move(cell_id), init_ca, {}};
  w.issue_step_name = "issue the feed certificate for " + w.cell_id;
  return w;
}

// Cell "c1" gives "c1.cellfeed.internal". Issuing and verifying both take the name from here, so
// they cannot drift apart.
std::string feed_name(std::string_view cell_id) { return std::string(cell_id) + std::string(kFeedNameSuffix); }

std::string no_ca_text(const std::string& dir) {
  return "no cell-feed CA at " + dir +
         " (ca.crt + ca.key). Every cell authenticates its map exchange against this CA, so the join cannot proceed "
         "without one.\nEither point --ca-dir at the platform's existing CA, or create one here by re-running with "
         "--init-ca (P-256 key, a 10-year self-signed root whose ONLY job is issuing cell-feed leaves — SAN "
         "<cell-id>" +
         std::string(kFeedNameSuffix) +
         ", serverAuth+clientAuth — so possession of a leaf grants nothing but the ability to exchange maps).";
}

// An empty result means good and a text means bad, so a caller's `if (verify_issued(...))` is the
// failure branch. The tests go from cheap to specific: the file exists, it chains to the CA, then
// its contents.
std::optional<std::string> verify_issued(const std::string& dir, const std::string& cell_id) {
  const std::string crt = dir + "/issued/" + cell_id + ".crt";
  if (!is_regular(crt)) return crt + " does not exist";
  // openssl also checks the validity dates here, so an expired leaf fails, and the issuing step
  // then counts as not done and issues a new one.
  if (auto v = util::run_ok("openssl", {"verify", "-CAfile", dir + "/ca.crt", crt}); !v)
    return "the issued leaf does not chain to " + dir + "/ca.crt: " + v.error();
  // The printed form of the certificate is searched, so what counts is what was really signed, not
  // what was asked for.
  auto text = util::run_ok("openssl", {"x509", "-in", crt, "-noout", "-text"});
  if (!text) return text.error();
  const std::string san = "DNS:" + feed_name(cell_id);
  const std::pair<std::string, std::string_view> wanted[] = {
      {san, "the SAN the puller verifies"},
      {"TLS Web Server Authentication", "serverAuth (the cell SERVES its map)"},
      {"TLS Web Client Authentication", "clientAuth (the cell PULLS its peers')"},
  };
  for (const auto& [needle, why] : wanted) {
    // The SAN must be the whole name, not the prefix of a longer one.
    bool found = false;
    // For c1 the needle is "DNS:c1.cellfeed.internal". In "DNS:c1.cellfeed.internal.example" the
    // next character is a dot, so that hit is passed over and the search resumes one character on.
    // The "DNS:" in front pins the start of the name, so "DNS:xc1.cellfeed.internal" does not
    // match at all.
    for (std::size_t at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) {
      const std::size_t end = at + needle.size();
      // End of text is tested first, so the character after the needle is read only when there is
      // one. The comma matters for usages listed on one line, as in "TLS Web Server
      // Authentication, TLS Web Client Authentication".
      if (end == text->size() || (*text)[end] == '\n' || (*text)[end] == ',' || (*text)[end] == ' ') {
        found = true;
        break;
      }
    }
    if (!found)
      return crt + " is missing " + mirvak::quorvel::quoted(needle) + " (" + std::string(why) +
             ") — a leaf without it authenticates half the exchange and the other half fails at a distance";
  }
  return std::nullopt;
}

// The order is fixed: openssl does not create the directory for its output, and the root
// certificate is signed with the key made just before it.
std::expected<engine::Lines, std::string> init_ca(const std::string& dir) {
  if (auto m = mkdirs(dir); !m) return std::unexpected(m.error());
  const std::string key = dir + "/ca.key", crt = dir + "/ca.crt";
  // With -genkey, -noout leaves out the curve parameters, so the file holds just the private key.
  if (auto r = util::run_ok("openssl", {"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", key}); !r)
    return std::unexpected(r.error());
  // A failure here returns before ca.crt is written.
  if (auto m = set_mode(key); !m) return std::unexpected(m.error());
  // -x509 makes `req` produce a self-signed certificate instead of a signing request.
  if (auto r = util::run_ok("openssl", {"req", "-x509", "-new", "-key", key, "-sha256", "-days", "3650", "-subj",
                                        "/CN=Quorvel cell feed CA", "-out", crt});
      !r)
    return std::unexpected(r.error());
  return engine::Lines{
      "created " + crt + " (P-256, 10 years, CN=Quorvel cell feed CA)",
      "created " + key +
          " (0600 — this file is the fleet's map-exchange trust; back it up with the platform's other keys)"};
}

// Refuses before creating anything when either CA file is absent. Each call makes a new key, so
// issuing again replaces the cell's key along with its certificate.
std::expected<engine::Lines, std::string> issue_cell_cert(const std::string& dir, const std::string& cell_id) {
  if (!is_regular(dir + "/ca.crt") || !is_regular(dir + "/ca.key")) return std::unexpected(no_ca_text(dir));
  const std::string issued = dir + "/issued";
  if (auto m = mkdirs(issued); !m) return std::unexpected(m.error());
  const std::string base = issued + "/" + cell_id;
  const std::string key = base + ".key", csr = base + ".csr", ext = base + ".ext", crt = base + ".crt";
  const std::string name = feed_name(cell_id);
  if (auto r = util::run_ok("openssl", {"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", key}); !r)
    return std::unexpected(r.error());
  if (auto m = set_mode(key); !m) return std::unexpected(m.error());
  if (auto r = util::run_ok("openssl", {"req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr}); !r)
    return std::unexpected(r.error());
  // The extensions travel in a file of their own because `x509 -req` does not by default copy any
  // from the request; without it the leaf would lack the SAN and usages that verify_issued looks
  // for.
  const std::string ext_text = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                               "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:" +
                               name + "\n";
  if (auto w = util::write_file_mode(ext, ext_text, 0644); !w) return std::unexpected("writing " + ext + ": " + w.error());
  // 1095 days is 3 x 365, the "3y" reported below. -CAcreateserial creates the CA's serial file
  // when there is none yet.
  if (auto r = util::run_ok("openssl", {"x509", "-req", "-in", csr, "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
                                        "-CAcreateserial", "-days", "1095", "-sha256", "-extfile", ext, "-out", crt});
      !r)
    return std::unexpected(r.error());
  // Openssl succeeding is not enough: the finished leaf must pass the same test a later rerun will
  // apply.
  if (auto why = verify_issued(dir, cell_id)) return std::unexpected(*why);
  return engine::Lines{"issued " + crt + " (SAN DNS:" + name + ", serverAuth+clientAuth, 3y)",
                       "key at " + key + " (0600)"};
}

engine::Step<FeedCa> step_ca_present() {
  return {"cell-feed CA present on this machine",
          "The CA that issues every cell's feed certificate. It is neither a cell nor anything internet-facing — its "
          "ONLY job is these leaves, which is what keeps a leaf worth nothing but map exchange.",
          [](const FeedCa& w) -> std::optional<std::string> {
            // Looks only for the two files and does not check that they belong together or are
            // readable.
            if (is_regular(w.ca_dir + "/ca.crt") && is_regular(w.ca_dir + "/ca.key"))
              return "CA material present at " + w.ca_dir;
            return std::nullopt;
          },
          [](FeedCa& w) -> std::expected<engine::Lines, std::string> {
            // Without the init flag a missing CA is an error that stops the run, so a new root is
            // made only on explicit request.
            if (!w.init_ca) return std::unexpected(no_ca_text(w.ca_dir));
            return init_ca(w.ca_dir);
          },
          [](const FeedCa& w) {
            const std::string& d = w.ca_dir;
            // A preview can only return lines, not fail, so in a dry run the refusal appears as
            // text and the run goes on to the next step.
            if (!w.init_ca) return engine::Lines{"REFUSE unless a CA already sits at " + d + " (--init-ca creates one)"};
            return engine::Lines{"openssl ecparam -genkey -name prime256v1 -noout -out " + d + "/ca.key (0600)",
                                 "openssl req -x509 -new -key " + d +
                                     "/ca.key -sha256 -days 3650 -subj '/CN=Quorvel cell feed CA' -out " + d +
                                     "/ca.crt"};
          }};
}

// The argument supplies only the step's name. The lambdas capture nothing and work on whatever
// world the engine hands them.
engine::Step<FeedCa> step_issue(const FeedCa& world) {
  return {world.issue_step_name,
          "A P-256 key, three years of validity, the subject alternative name is the cell's feed name, and serverAuth "
          "and clientAuth in ONE certificate, because serving the map and pulling the peers' maps are the same "
          "identity. The name cannot resolve publicly: peers verify it while dialling an address they were "
          "configured with, so nothing ever needs to look it up.",
          [](const FeedCa& w) -> std::optional<std::string> {
            // The reason a leaf is bad is dropped here, since any reason simply means the step
            // still has work to do.
            if (verify_issued(w.ca_dir, w.cell_id)) return std::nullopt;
            return "an issued leaf for " + w.cell_id + " already verifies against the CA with the right SAN and EKUs";
          },
          [](FeedCa& w) { return issue_cell_cert(w.ca_dir, w.cell_id); },
          [](const FeedCa& w) {
            // The -extfile part of this preview is shorthand; the act writes a real .ext file
            // beside the request.
            const std::string &d = w.ca_dir, &c = w.cell_id;
            const std::string n = feed_name(c);
            return engine::Lines{
                "openssl ecparam -genkey -name prime256v1 -noout -out " + d + "/issued/" + c + ".key (0600)",
                "openssl req -new -key " + d + "/issued/" + c + ".key -subj '/CN=" + n + "' -out " + d + "/issued/" +
                    c + ".csr",
                "openssl x509 -req -in " + d + "/issued/" + c + ".csr -CA " + d + "/ca.crt -CAkey " + d +
                    "/ca.key -CAcreateserial -days 1095 -sha256 -extfile <(SAN=DNS:" + n +
                    ", EKU=serverAuth,clientAuth) -out " + d + "/issued/" + c + ".crt",
                "openssl verify -CAfile " + d + "/ca.crt " + d + "/issued/" + c +
                    ".crt  (the postcondition, from the bytes)"};
          }};
}

}  // namespace mirvak::quorvel::feedca
