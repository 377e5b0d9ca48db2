// The OTLP span exporter: finished spans are queued (bounded; a full queue
// drops the span and counts it) and sent in batches over gRPC to an OTLP
// trace receiver from one background thread, so no caller ever waits on the
// network.
//
//   auto exporter = otlp::OtlpExporter::create("http://127.0.0.1:4317");
//   if (!exporter) fail(exporter.error());
//   core::trace::install_exporter(exporter->get());
//
// Every export carries the resource attribute service.name and the
// instrumentation scope name given in the options.
//
// lib/otlp: the OTLP span exporter, the only user of gRPC. It may include core/
// only.
#pragma once

#include "core/span.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mirvak::otlp {

struct ExporterOptions {
  std::string service_name = "mirvakd";
  std::string scope_name = "mirvakd";
  std::size_t max_queue = 2048;         // spans waiting; more are dropped
  std::size_t max_batch = 512;          // spans per export request
  std::chrono::milliseconds delay{1000};  // longest wait before a partial batch goes
  std::chrono::milliseconds timeout{10000};  // per export request
};

class OtlpExporter final : public core::trace::SpanExporter {
 public:
  // The endpoint is "http://host:port" (plain) or "https://host:port" (TLS
  // with the system's trust store); a trailing "/" is allowed. Anything else
  // is refused with a text naming the endpoint.
  static std::expected<std::unique_ptr<OtlpExporter>, std::string> create(std::string_view endpoint,
                                                                          ExporterOptions options = {});
  ~OtlpExporter() override;  // stops the thread; spans still queued are not sent

  void submit(core::trace::SpanData span) noexcept override;

  std::uint64_t exported() const noexcept;  // spans the receiver accepted
  std::uint64_t dropped() const noexcept;   // spans lost to a full queue or a failed export

  struct Impl;

 private:
  explicit OtlpExporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak::otlp
