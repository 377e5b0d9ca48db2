// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The storage stage of start-up: the data directory, the object store and
// its bucket, the database (embedded or FoundationDB), inline bodies, the
// push bus, the storage modes, the Store and the delivery group commit.
#include "config_check.hpp"
#include "seed.hpp"
#include "stages.hpp"
#include "text_index.hpp"

#include "core/log.hpp"
#include "msa/hooks.hpp"
#include "p11/delivery.hpp"
#include "p11/readiness.hpp"
#include "jmap/query/sort_texts.hpp"
#include "net/blocking.hpp"
#include "net/runtime.hpp"
#include "store/push/push.hpp"

#include <boost/asio/this_coro.hpp>

#include <filesystem>

namespace mirvak::daemon {

namespace asio = boost::asio;
namespace env = core::env;

asio::awaitable<StageResult<Storage>> open_storage(const StartupContext& ctx, std::optional<kv::Database>& store) {
  const env::Source& src = ctx.src;
  net::Runtime& rt = ctx.rt;
  const auto& ex = ctx.ex;
  const core::trace::SpanContext& startup_ctx = ctx.span;

  // ---- Storage backend ---------------------------------------------------
  std::string data_dir = env::env_or(src, "MIRVAK_DATA_DIR", "./var/data");
  if (data_dir.empty()) data_dir = "./var/data";
  {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) co_return std::unexpected(fail("MIRVAK_DATA_DIR " + data_dir + ": " + ec.message()));
  }

  // ---- Object store ------------------------------------------------------
  if (auto refused = object_store_refusal(src)) co_return std::unexpected(config_fail(std::move(*refused)));
  std::shared_ptr<store::BlobStore> blobs = store::BlobStore::from_env(data_dir, rt.blocking_pool());
  if (auto ensured = co_await blobs->ensure_bucket(); !ensured)
    co_return std::unexpected(fail(ensured.error().to_string()));

  // ---- Database ----------------------------------------------------------
  kv::EmbeddedOptions options;
  const std::int64_t max_watches = [&] {
    auto v = env::parse_signed(env::env_or(src, "MIRVAK_MAX_WATCHES", "250000"), 32, true);
    return v ? *v : std::int64_t{250000};
  }();
  if (max_watches >= 1) options.max_watches = static_cast<std::size_t>(max_watches);
  // The embedded store's memtable skip list: ours unless "rocksdb" asks for
  // RocksDB's (to compare the two, or to step back should ours misbehave).
  // How the embedded store merges its tables: in levels unless "universal"
  // asks for sorted runs of like size (less rewriting, more disk space).
  if (auto refused = kv_options_refusal(src)) co_return std::unexpected(config_fail(std::move(*refused)));
  if (auto memtable = env::get(src, "MIRVAK_KV_MEMTABLE"); memtable && !memtable->empty())
    options.memtable = *kv::memtable_named(*memtable);
  if (auto compaction = env::get(src, "MIRVAK_KV_COMPACTION"); compaction && !compaction->empty())
    options.compaction = *kv::compaction_named(*compaction);
  auto opened = [&] {
    core::trace::Span span("store.open", startup_ctx);
    // A FoundationDB cluster when MIRVAK_FDB_CLUSTER_FILE names one, else
    // the embedded store under the data directory.
    auto cluster = env::get(src, "MIRVAK_FDB_CLUSTER_FILE");
    kv::Result<kv::Database> db;
    if (cluster && !cluster->empty()) {
      span.field("cluster_file", *cluster);
      kv::FdbOptions fdb;
      fdb.cluster_file = *cluster;
      fdb.library = env::env_or(src, "MIRVAK_FDB_LIBRARY", "");
      fdb.max_watches = options.max_watches;
      db = kv::Database::open_fdb(fdb);
    } else {
      span.field("dir", data_dir);
      db = kv::Database::open((std::filesystem::path(data_dir) / "kv").string(), options);
    }
    if (!db) span.fail(db.error().message());
    return db;
  }();
  if (!opened) co_return std::unexpected(fail(opened.error().message()));
  kv::Database db = std::move(*opened);
  store = db;
  // Until the daemon is up, a store that does not answer ends the start.
  db.limit_runs(startup_store_limit(ctx.src));
  if (max_watches >= 1) MIRVAK_INFO(kTarget, "raised the store's outstanding-watch limit", {"max_watches", max_watches});

  // ---- Inline bodies -----------------------------------------------------
  std::uint64_t inline_max = 65536;
  {
    const std::string text = env::env_or(src, "MIRVAK_BLOB_INLINE_MAX", "65536");
    inline_max = text == "off" ? 0 : parse_u64(text).value_or(65536);
    if (inline_max != 0)
      MIRVAK_INFO(kTarget, "small bodies are kept inline in the store", {"inline_max", inline_max});
  }

  // ---- Push bus ----------------------------------------------------------
  std::shared_ptr<store::PushBus> bus;
  if (auto url = env::get(src, "MIRVAK_NATS_URL"); url && !url->empty() && *url != "off") {
    store::NatsOptions nats;
    nats.url = *url;
    auto connect = [&nats] { return store::NatsClient::connect(nats); };
    auto client = co_await net::run_blocking(rt.blocking_pool(), connect);
    if (client) {
      bus = store::NatsBus::from_client(std::move(*client), ex);
      MIRVAK_INFO(kTarget, "push fan-out via NATS", {"url", redact_url(*url)});
    } else {
      MIRVAK_WARN(kTarget, "NATS connect failed; push falls back to FDB watches", {"error", client.error().text},
                  {"url", redact_url(*url)});
    }
  }

  // ---- Storage modes and the store ----------------------------------------
  auto modes = read_storage_modes(src);
  if (!modes) co_return std::unexpected(config_fail(modes.error()));
  store::Store st(db, blobs);
  st.with_inline_max(inline_max)
      .with_push_bus(bus)
      .set_trust_counts(modes->trust_counts)
      .set_blob_gc_grace_secs(modes->blob_gc_grace_secs)
      .set_threads(modes->threads)
      .set_fts(modes->fts)
      .set_spam(modes->spam)
      .set_alarms(modes->alarms)
      .set_undelete_retention_secs(modes->undelete_retention_secs)
      .with_summarizer(std::make_shared<jmap::query::MailSummarizer>())
      .with_fts_analyser(build_fts_analyser(modes->fts));

  // ---- At-rest encryption -------------------------------------------------
  // The transform holds the store weakly (the store owns it).
  std::shared_ptr<const admin::AtRestReadiness> readiness;
  std::shared_ptr<smtp::AtRestGate> gate;
  const bool at_rest = env::normalise(env::env_or(src, "MIRVAK_P11", "off"), env::Match::trimmed_lower) == "on";
  if (at_rest) {
    if (auto installed = st.install_at_rest(std::make_shared<p11::P11AtRest>(st)); !installed) {
      MIRVAK_ERROR(kTarget, "could not install the at-rest transform", {"error", installed.error().to_string()});
      co_return std::unexpected(fail(installed.error().to_string()));
    }
    MIRVAK_WARN(kTarget,
                "P11 per-user at-rest encryption ON: mail for opted-in accounts is stored encrypted to their own keys "
                "and is UNREADABLE by this platform, permanently");
    readiness = std::make_shared<const p11::KeyReadiness>(st);
    gate = std::make_shared<msa::P11RcptGate>(std::make_shared<p11::PolicySource>(st));
  }

  // ---- Delivery group commit ---------------------------------------------
  std::optional<store::batch::DeliveryBatcher> batcher;
  {
    const std::string text = env::env_or(src, "MIRVAK_DELIVER_BATCH", "64");
    if (text == "0" || text == "off") {
      MIRVAK_INFO(kTarget, "delivery batching off (per-message txns)");
    } else if (auto max_batch = parse_u64(text); !max_batch) {
      MIRVAK_WARN(kTarget, "unparseable MIRVAK_DELIVER_BATCH; batching off", {"value", text});
    } else {
      const std::uint64_t workers = parse_u64(env::env_or(src, "MIRVAK_DELIVER_WORKERS", "8")).value_or(8);
      const std::uint64_t target = parse_u64(env::env_or(src, "MIRVAK_DELIVER_TARGET_COMMITS", "60")).value_or(60);
      MIRVAK_INFO(kTarget, "delivery group-commit batching on (adaptive)", {"max_batch", *max_batch},
                  {"max_workers", workers}, {"target_commits", target});
      batcher = store::batch::DeliveryBatcher::spawn_adaptive(ex, st, *max_batch, workers, target);
    }
  }
  // ---- Full-text postings, written in batches behind the writes ----------
  std::optional<store::FtsIndexer> fts_indexer;
  if (st.fts() != store::FtsMode::Off && st.fts_analyser() != nullptr) fts_indexer = store::FtsIndexer::spawn(ex, st);
  co_return Storage{.blobs = std::move(blobs),
                    .db = std::move(db),
                    .st = std::move(st),
                    .modes = std::move(*modes),
                    .batcher = std::move(batcher),
                    .fts_indexer = std::move(fts_indexer),
                    .at_rest = at_rest,
                    .at_rest_readiness = std::move(readiness),
                    .at_rest_gate = std::move(gate)};
}

}  // namespace mirvak::daemon
