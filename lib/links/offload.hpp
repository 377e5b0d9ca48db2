// Offloader: the shared handle of the link-attachment feature. It resolves
// an account's link limits (LinkPolicy), turns a direct upload into a link
// (create_link), and replaces the oversized attachments of a submitted
// message by links (process). The daemon builds one when a link domain is
// configured; without it neither uploads nor submission offload exist.
//
// A link is made in this order: checks (size, options, password length),
// the malware scan when a scanner is configured, the body into the blob
// store with one more reference, then the record and the owner's row in
// one transaction. Nothing is stored for a refused upload.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "links/clamd.hpp"
#include "links/links.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"

namespace mirvak::settings {
class SettingsResolver;
}

namespace mirvak::links {

inline constexpr std::string_view kTarget = "mirvak_links";

struct LinkPolicy {
  std::uint64_t threshold_bytes = 10485760;
  std::uint64_t max_outbound_bytes = 26214400;
  std::uint64_t hard_cap_bytes = 104857600;
  std::int64_t ttl_secs = 30 * 86400;
  std::uint64_t max_downloads = 0;  // 0: unlimited
  bool av_fail_open = false;
  friend bool operator==(const LinkPolicy&, const LinkPolicy&) = default;
};

struct Upload {
  std::string filename;
  std::string content_type;
  std::string body;
  std::optional<std::int64_t> expires_days;
  std::optional<std::int64_t> max_downloads;
  std::optional<std::string> password;
};

struct Created {
  std::optional<std::uint64_t> max_downloads;
  std::string url;
  std::string filename;
  std::string content_type;
  std::string id;
  std::uint64_t size = 0;
  std::int64_t expires_ms = 0;
  std::int64_t expiry_days = 0;
  bool password_set = false;
  bool scanned = false;
};

class CreateError {
 public:
  enum class Kind { TooLarge, OutOfRange, Infected, Unscannable, Empty, PasswordLength, Store };
  Kind kind = Kind::Store;
  std::string field;      // OutOfRange: "expiresDays" or "maxDownloads"
  std::string name;       // Infected, Unscannable: the file name
  std::string detail;     // Infected: the signature; Unscannable: the reason; Store: the error
  std::int64_t a = 0, b = 0, c = 0;  // TooLarge: size, limit; OutOfRange: min, max, asked; PasswordLength: min, max
  std::string to_string() const;
};

// The result of submission-time offload.
struct OffloadResult {
  enum class Kind { Unchanged, Rewritten, Refused };
  Kind kind = Kind::Unchanged;
  std::string text;  // Rewritten: the new message; Refused: why, for the sender
};

// Offloader::scan's outcome.
struct ScanOutcome {
  enum class Kind { Clean, Allowed, Infected, Unscannable };
  Kind kind = Kind::Allowed;
  std::optional<AvVerdict> verdict;  // Clean
  std::string signature;             // Infected
  std::optional<Unavailable> reason; // Unscannable
};

// Store::put_blob_referenced: the body under its id (inline up to the
// store's inline threshold, else in the object store first) and one more
// reference, in one transaction. The bytes are taken over, so a large body
// is not copied for the object store. With `pieces`, a body put in the
// object store also gets its piece digests there (taken beside the id's
// digest, on other threads); an inline body leaves it untouched.
boost::asio::awaitable<std::expected<store::BlobId, store::StoreError>> put_blob_referenced(
    const store::Store& st, std::string bytes, store::BlobPieces* pieces = nullptr);

class Offloader {
 public:
  Offloader(std::string base_url, std::optional<std::string> cell_id,
            std::shared_ptr<const settings::SettingsResolver> resolver, store::Store store, Links links,
            std::shared_ptr<const Clamd> scanner);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& cell_id() const { return cell_id_; }
  const Links& links() const { return links_; }
  const std::shared_ptr<const Clamd>& scanner() const { return scanner_; }

  // The base URL without trailing "/", "/d/", the cell id and "/" when set,
  // then the token.
  std::string download_url(const Token& token) const;

  boost::asio::awaitable<LinkPolicy> policy_for(std::string owner) const;
  boost::asio::awaitable<ScanOutcome> scan(const LinkPolicy& policy, std::string_view bytes) const;
  boost::asio::awaitable<std::expected<Created, CreateError>> create_link(std::string tenant, std::string owner,
                                                                          Upload upload) const;
  boost::asio::awaitable<OffloadResult> process(std::string tenant, std::string sender,
                                                std::string_view message) const;

 private:
  std::string base_url_;
  std::optional<std::string> cell_id_;
  std::shared_ptr<const settings::SettingsResolver> resolver_;
  store::Store store_;
  Links links_;
  std::shared_ptr<const Clamd> scanner_;
};

}  // namespace mirvak::links
