/*
 * Turns finished spans into OTLP trace requests and sends them over gRPC from one background
 * thread. submit() appends to a bounded queue under the mutex, run() takes batches off it, and
 * send() makes the call with the mutex released, so producers wait only for short queue
 * operations. The stopping flag, the queue and the pointer to the running call share that mutex;
 * the two counters are atomics outside it. Destruction sets the flag, cancels the running call and
 * joins the thread before the shared state is freed.
 */
#include "otlp/exporter.hpp"

#include "core/env.hpp"

#include <grpcpp/grpcpp.h>

#include "otlp_trace.grpc.pb.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvak::otlp {

namespace pb = opentelemetry::proto::collector::trace::v1;

struct OtlpExporter::Impl {
  ExporterOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::TraceService::Stub> stub;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<core::trace::SpanData> queue;
  bool stopping = false;
  grpc::ClientContext* in_flight = nullptr;  // under mu; cancelled on stop

  std::atomic<std::uint64_t> exported{0};
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;

  void run();
  void send(std::vector<core::trace::SpanData>& batch);
};

namespace {

// The ids go out as raw bytes, not as hex text, because the protobuf fields are of type bytes.
std::string bytes_of(const auto& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

void set_attribute(pb::KeyValue* kv, const core::trace::SpanAttribute& a) {
  kv->set_key(a.key);
  auto* v = kv->mutable_value();
  switch (a.kind) {
    case core::trace::SpanAttribute::Kind::text: v->set_string_value(a.text); break;
    case core::trace::SpanAttribute::Kind::integer: v->set_int_value(a.integer); break;
    case core::trace::SpanAttribute::Kind::boolean: v->set_bool_value(a.boolean); break;
  }
}

}  // namespace

void OtlpExporter::Impl::send(std::vector<core::trace::SpanData>& batch) {
  pb::ExportTraceServiceRequest request;
  auto* rs = request.add_resource_spans();
  auto* service = rs->mutable_resource()->add_attributes();
  service->set_key("service.name");
  service->mutable_value()->set_string_value(options.service_name);
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(options.scope_name);
  for (const auto& span : batch) {
    auto* s = ss->add_spans();
    s->set_trace_id(bytes_of(span.context.trace_id));
    s->set_span_id(bytes_of(span.context.span_id));
    // An all-zero parent id stands for no parent: the field is left unset rather than sent as
    // eight zero bytes.
    if (span.parent_span_id != std::array<std::uint8_t, 8>{}) s->set_parent_span_id(bytes_of(span.parent_span_id));
    s->set_name(span.name);
    s->set_kind(pb::Span::SPAN_KIND_INTERNAL);
    s->set_start_time_unix_nano(span.start_unix_ns);
    s->set_end_time_unix_nano(span.end_unix_ns);
    for (const auto& a : span.attributes) set_attribute(s->add_attributes(), a);
    if (span.error) {
      s->mutable_status()->set_code(pb::Status::STATUS_CODE_ERROR);
      s->mutable_status()->set_message(span.error_message);
    }
  }

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + options.timeout);
  {
    std::lock_guard lock(mu);
    // Tested under the same lock that publishes the context: either the destructor finds in_flight
    // and cancels it, or it has set stopping first and no call starts.
    if (stopping) return;
    in_flight = &context;
  }
  pb::ExportTraceServiceResponse response;
  const grpc::Status status = stub->Export(&context, request, &response);
  {
    std::lock_guard lock(mu);
    // Cleared before context goes out of scope, so the destructor cannot cancel through a dangling
    // pointer.
    in_flight = nullptr;
  }
  const auto n = static_cast<std::uint64_t>(batch.size());
  if (status.ok()) {
    // A receiver may answer OK and still reject part of the batch. The count is held within 0..n:
    // of 512 spans with 12 rejected, 500 count as exported and 12 as dropped, while a claimed 600
    // gives 0 and 512.
    const auto rejected = response.has_partial_success()
                              ? static_cast<std::uint64_t>(std::max<std::int64_t>(
                                    0, response.partial_success().rejected_spans()))
                              : 0;
    exported.fetch_add(n - std::min(n, rejected), std::memory_order_relaxed);
    dropped.fetch_add(std::min(n, rejected), std::memory_order_relaxed);
  } else {
    dropped.fetch_add(n, std::memory_order_relaxed);
  }
}

void OtlpExporter::Impl::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    // Ends on a stop, on a full batch or after delay, whichever comes first. After a timeout a
    // partial batch is sent, or the loop waits again if nothing is queued.
    cv.wait_for(lock, options.delay, [&] { return stopping || queue.size() >= options.max_batch; });
    if (stopping) break;
    if (queue.empty()) continue;
    std::vector<core::trace::SpanData> batch;
    const std::size_t n = std::min(queue.size(), options.max_batch);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    // Released for the network call, which may last until options.timeout; submit() goes on
    // queueing meanwhile.
    lock.unlock();
    send(batch);
    lock.lock();
  }
}

std::expected<std::unique_ptr<OtlpExporter>, std::string> OtlpExporter::create(std::string_view endpoint,
                                                                               ExporterOptions options) {
  auto refuse = [&] {
    return std::unexpected("OTLP endpoint " + core::env::debug_quote(endpoint) +
                           " is not http://host:port or https://host:port");
  };
  std::string_view rest;
  bool tls = false;
  if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else if (endpoint.starts_with("https://")) {
    rest = endpoint.substr(8);
    tls = true;
  } else {
    return refuse();
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto target = core::env::parse_host_port(rest);
  if (!target || target->port == 0) return refuse();
  // With a batch size of 0 the wait condition would hold at once and each pass would take nothing,
  // so the thread would spin.
  if (options.max_batch == 0) options.max_batch = 1;

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{}) : grpc::InsecureChannelCredentials();
  impl->channel = grpc::CreateChannel(target->to_string(), credentials);
  impl->stub = pb::TraceService::NewStub(impl->channel);
  // The thread keeps this raw pointer. Impl stays at its address when the unique_ptr moves into
  // the exporter, and the destructor joins the thread before Impl is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<OtlpExporter>(new OtlpExporter(std::move(impl)));
}

OtlpExporter::OtlpExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OtlpExporter::~OtlpExporter() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Makes a pending Export return early, so that the join below need not wait out the whole
    // timeout.
    if (impl_->in_flight) impl_->in_flight->TryCancel();
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void OtlpExporter::submit(core::trace::SpanData span) noexcept {
  try {
    bool wake = false;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping || impl_->queue.size() >= impl_->options.max_queue) {
        impl_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      impl_->queue.push_back(std::move(span));
      // Smaller batches do not wake the thread; they go when its delay runs out.
      wake = impl_->queue.size() >= impl_->options.max_batch;
    }
    if (wake) impl_->cv.notify_one();
  } catch (...) {
    // The function is noexcept, so a failed allocation while queueing becomes a counted drop.
    impl_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t OtlpExporter::exported() const noexcept { return impl_->exported.load(std::memory_order_relaxed); }
std::uint64_t OtlpExporter::dropped() const noexcept { return impl_->dropped.load(std::memory_order_relaxed); }

}  // namespace mirvak::otlp
