// The cross-cell download: a download address that names another cell is
// replayed on that cell's download listener over TLS that trusts only the
// cell-proxy CA (cellproxy::CellDialer), as one HTTP/1.1 request with
// "Connection: close"; the whole answer (at most 33619968 bytes, of which at
// most 32 MiB body) is read and handed back to serving.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cellproxy/dialer.hpp"
#include "cells/registry.hpp"

namespace mirvak::links {

struct ForeignResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
  std::string body;
};

struct ForeignError {
  enum class Kind { Unroutable, Upstream, TooLarge };
  Kind kind = Kind::Upstream;
  std::string reason;
  // "owning cell is unroutable", "upstream: {}", "upstream body over the proxy limit".
  std::string to_string() const;
};

inline constexpr std::size_t kMaxForeignBody = 33554432;
inline constexpr std::size_t kMaxForeignAnswer = 33619968;
inline constexpr std::uint16_t kDefaultDownloadPort = 8081;

// The request bytes: GET without a password, POST of "password=..." with
// one; cell and token percent-encoded (unreserved bytes stay), so neither
// can add a line to the request. `client` (the address the download came
// from) goes out as X-Forwarded-For when it is an IP address, so an owning
// cell that trusts this one as a proxy keeps each client's own password
// guess budget; anything else is left out.
std::string build_request(std::string_view host, std::string_view cell, std::string_view token,
                          const std::optional<std::string>& password, std::string_view client = {});
// The answer read to the end of the stream. A body whose length differs
// from the answer's Content-Length (the owning cell cut it, as it does when
// a file fails its digest while being sent) is an Upstream error, never an
// answer.
std::expected<ForeignResponse, ForeignError> parse_response(std::string_view raw);

class ForeignDownloads {
 public:
  virtual ~ForeignDownloads() = default;
  virtual boost::asio::awaitable<std::expected<ForeignResponse, ForeignError>> fetch(
      std::string cell, std::string token, std::optional<std::string> password, std::string client) const = 0;
};

class CellEndpoints {
 public:
  virtual ~CellEndpoints() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> download_endpoint(std::string cell) const = 0;
};

// The download endpoint of a cell's record in the registry; none for no
// record, no endpoint or a failed read.
class RegistryEndpoints : public CellEndpoints {
 public:
  explicit RegistryEndpoints(cells::CellRegistry registry) : registry_(std::move(registry)) {}
  boost::asio::awaitable<std::optional<std::string>> download_endpoint(std::string cell) const override;

 private:
  cells::CellRegistry registry_;
};

class DownloadProxy : public ForeignDownloads {
 public:
  // `exchange_timeout` bounds the whole fetch: connecting, the handshake,
  // writing the request and reading the answer.
  DownloadProxy(std::shared_ptr<const CellEndpoints> endpoints, std::string host, cellproxy::CellDialer dialer,
                std::chrono::milliseconds exchange_timeout = std::chrono::seconds(30))
      : endpoints_(std::move(endpoints)),
        host_(std::move(host)),
        dialer_(std::move(dialer)),
        exchange_timeout_(exchange_timeout) {}
  boost::asio::awaitable<std::expected<ForeignResponse, ForeignError>> fetch(
      std::string cell, std::string token, std::optional<std::string> password, std::string client) const override;

 private:
  std::shared_ptr<const CellEndpoints> endpoints_;
  std::string host_;
  cellproxy::CellDialer dialer_;
  std::chrono::milliseconds exchange_timeout_;
};

}  // namespace mirvak::links
