/*
 * Checks which endpoint texts create() accepts, and that an exporter whose receiver is unreachable
 * still takes spans, counts its losses and shuts down.
 */
#include "otlp/exporter.hpp"

#include <gtest/gtest.h>

namespace mirvak::otlp {
namespace {

TEST(OtlpExporter, EndpointForms) {
  struct Case {
    const char* endpoint;
    bool ok;
  };
  // create() parses the endpoint and sets up a channel without waiting for a connection, so the
  // accepted forms pass with no receiver listening.
  for (auto [endpoint, ok] : {Case{"http://127.0.0.1:4317", true}, Case{"http://collector.local:4317/", true},
                              Case{"https://[::1]:4317", true}, Case{"127.0.0.1:4317", false},
                              Case{"grpc://127.0.0.1:4317", false}, Case{"http://127.0.0.1", false},
                              Case{"http://127.0.0.1:0", false}, Case{"http://", false}, Case{"", false}}) {
    auto e = OtlpExporter::create(endpoint);
    EXPECT_EQ(e.has_value(), ok) << endpoint;
    if (!ok && !e) {
      EXPECT_NE(e.error().find("OTLP endpoint"), std::string::npos);
    }
  }
}

TEST(OtlpExporter, UnreachableReceiverNeverBlocksSubmitAndStopsPromptly) {
  ExporterOptions options;
  // max_batch stays at 512, above this bound, so submit() does not wake the sender here; the 50 ms
  // delay starts a batch.
  options.max_queue = 4;
  options.delay = std::chrono::milliseconds(50);
  options.timeout = std::chrono::milliseconds(300);
  // Port 9 (discard) on loopback: nothing answers gRPC there.
  auto e = OtlpExporter::create("http://127.0.0.1:9", options);
  ASSERT_TRUE(e);
  for (int i = 0; i < 100; ++i) {
    core::trace::SpanData s;
    s.name = "span";
    (*e)->submit(std::move(s));
  }
  // The queue holds four; the rest were dropped at once.
  EXPECT_GE((*e)->dropped(), 96u);
  EXPECT_EQ((*e)->exported(), 0u);
  // Destroys the exporter, which cancels a call in progress and joins the thread.
  e->reset();
}

}  // namespace
}  // namespace mirvak::otlp
