// Both BlobStore backends against the same cases: the S3 client against a
// real moto_server that checks signatures, and the file-system backend.
#include "net/runtime.hpp"
#include "store/blobs/blob.hpp"
#include "store/blobs/s3.hpp"
#include "store/blobs/sigv4.hpp"
#include "store/testing/moto.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/time.hpp"
#include "store/testing/print_error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <ctime>
#include <limits>
#include <map>
#include <set>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace mirvak::store {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

net::Runtime& blob_runtime() {
  static net::Runtime rt(2, 2);
  return rt;
}

template <class V>
V run_blob(asio::awaitable<V> task) {
  return blob_runtime().block_on(std::move(task));
}

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Started on first use and stopped when the tests end.
std::unique_ptr<testing::MotoServer> blob_moto;

class BlobMotoEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { blob_moto.reset(); }
};
[[maybe_unused]] auto* const blob_moto_environment =
    ::testing::AddGlobalTestEnvironment(new BlobMotoEnvironment);

testing::MotoServer& moto() {
  if (!blob_moto) blob_moto = std::make_unique<testing::MotoServer>();
  return *blob_moto;
}

BlobConfig moto_config(std::string bucket) {
  auto& m = moto();
  return BlobConfig{m.endpoint, "us-east-1", std::move(bucket), m.access_key, m.secret_key};
}

// One request straight to the object store, signed like the client does;
// `query` in canonical form.
net::HttpResponse raw_s3(const BlobConfig& c, const std::string& method, const std::string& path_in_bucket,
                         const std::string& query = "", std::string body = "") {
  std::string authority = c.endpoint.substr(c.endpoint.find("//") + 2);
  std::string path = "/" + c.bucket + path_in_bucket;
  std::string hash = core::hex_encode(core::sha256(body));
  std::string date = amz_date_now();
  SigV4Request sig{method, path, query, {{"host", authority}, {"x-amz-content-sha256", hash}, {"x-amz-date", date}}, hash};
  net::HttpRequest req{.method = method,
                       .url = c.endpoint + path + (query.empty() ? "" : "?" + query),
                       .headers = {{"x-amz-content-sha256", hash},
                                   {"x-amz-date", date},
                                   {"Authorization", sigv4_authorization(sig, {c.access_key, c.secret_key, c.region}, date)}},
                       .body = std::move(body)};
  net::HttpClientOptions o;
  o.max_body = std::uint64_t{1} << 30;
  auto resp = run_blob(net::HttpClient(o).send(std::move(req)));
  if (!resp) {
    ADD_FAILURE() << resp.error().to_string();
    return {};
  }
  return std::move(*resp);
}

// Puts arbitrary bytes under an object key.
void raw_s3_put(const BlobConfig& c, const std::string& key, std::string bytes) {
  auto resp = raw_s3(c, "PUT", "/" + key, "", std::move(bytes));
  ASSERT_EQ(resp.status, 200u) << resp.body;
}

// How many multipart uploads of the bucket are in progress.
std::size_t uploads_in_progress(const BlobConfig& c) {
  auto resp = raw_s3(c, "GET", "", "uploads=");
  EXPECT_EQ(resp.status, 200u) << resp.body;
  std::size_t n = 0;
  for (auto at = resp.body.find("<Upload>"); at != std::string::npos; at = resp.body.find("<Upload>", at + 1)) ++n;
  return n;
}

// One backend under test: the store and a way to replace an object's bytes.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<BlobStore>()> open;
  std::function<void(const BlobId&, std::string)> tamper;
};

Backend s3_backend() {
  BlobConfig c = moto_config("mirvak-blobs");
  return Backend{"s3", [c] { return BlobStore::connect(c); },
                 [c](const BlobId& id, std::string bytes) { raw_s3_put(c, id.object_key(), std::move(bytes)); }};
}

Backend fs_backend(const fs::path& root) {
  return Backend{"fs", [root] { return BlobStore::open_files(root, blob_runtime().blocking_pool()); },
                 [root](const BlobId& id, std::string bytes) {
                   std::ofstream(root / id.object_key(), std::ios::binary | std::ios::trunc) << bytes;
                 }};
}

class BlobStoreConformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mirvak-blobs-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    backend_ = GetParam() == "s3" ? s3_backend() : fs_backend(root_);
    store_ = backend_.open();
    auto ready = run_blob(store_->ensure_bucket());
    ASSERT_TRUE(ready) << ready.error().to_string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  Backend backend_;
  std::shared_ptr<BlobStore> store_;
};

TEST_P(BlobStoreConformance, PutGetRoundTrips) {
  // Again: a bucket that is already ours is fine.
  ASSERT_TRUE(run_blob(store_->ensure_bucket()));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{6} << 20}) {
    std::string body = random_text(size, static_cast<unsigned>(size));
    auto id = run_blob(store_->put(body));
    ASSERT_TRUE(id) << size << ": " << id.error().to_string();
    EXPECT_EQ(*id, BlobId::for_bytes(body));
    auto again = run_blob(store_->put(body));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    auto back = run_blob(store_->get(*id));
    ASSERT_TRUE(back) << size << ": " << back.error().to_string();
    EXPECT_EQ(back->size(), size);
    EXPECT_TRUE(*back == body) << size;
  }
}

// A body written piece by piece through a spool is stored under the id of
// its whole bytes, nothing before publish; an empty body too.
TEST_P(BlobStoreConformance, SpooledBodiesRoundTrip) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
    const std::string body = random_text(size, static_cast<unsigned>(size) + 11) + GetParam();
    auto done = run_blob([](BlobStore& store, std::string body) -> boost::asio::awaitable<std::expected<BlobId, StoreError>> {
      auto spool = store.spool();
      for (std::size_t at = 0; at < body.size(); at += 100000) {
        auto written = co_await spool->write(body.substr(at, 100000));
        if (!written) co_return std::unexpected(written.error());
      }
      auto id = co_await spool->finish();
      if (!id) co_return id;
      if (co_await store.get(*id)) ADD_FAILURE() << "stored before publish";
      auto published = co_await spool->publish();
      if (!published) co_return std::unexpected(published.error());
      co_return id;
    }(*store_, body));
    ASSERT_TRUE(done) << size << ": " << done.error().to_string();
    EXPECT_EQ(*done, BlobId::for_bytes(body));
    auto back = run_blob(store_->get(*done));
    ASSERT_TRUE(back) << size << ": " << back.error().to_string();
    EXPECT_TRUE(*back == body) << size;
  }
}

TEST_P(BlobStoreConformance, MissingCorruptedAndDeleted) {
  auto missing = run_blob(store_->get(BlobId::for_bytes("never stored " + GetParam())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::blob("service error"));

  std::string body = "the original body " + random_text(100, 7);
  auto id = run_blob(store_->put(body));
  ASSERT_TRUE(id);
  backend_.tamper(*id, "something else entirely");
  auto bad = run_blob(store_->get(*id));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), StoreError::corruption("blob sha256 " + id->hex()));
  EXPECT_EQ(bad.error().to_string(), "corruption detected: blob sha256 " + id->hex());

  ASSERT_TRUE(run_blob(store_->put(body)));  // a put repairs it
  ASSERT_TRUE(run_blob(store_->get(*id)));
  ASSERT_TRUE(run_blob(store_->delete_object(*id)));
  auto gone = run_blob(store_->get(*id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), StoreError::blob("service error"));
  EXPECT_TRUE(run_blob(store_->delete_object(*id)));  // deleting again is not an error
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Writes pieces 0..count-1 through a spool, then finishes and publishes.
asio::awaitable<std::expected<BlobId, StoreError>> spool_up(BlobStore& store, std::size_t count,
                                                            std::function<std::string(std::size_t)> piece) {
  auto spool = store.spool();
  for (std::size_t i = 0; i < count; ++i) {
    auto written = co_await spool->write(piece(i));
    if (!written) co_return std::unexpected(written.error());
  }
  auto id = co_await spool->finish();
  if (!id) co_return id;
  auto published = co_await spool->publish();
  if (!published) co_return std::unexpected(published.error());
  co_return id;
}

// The whole body read through open; `largest` is the largest piece handed out.
asio::awaitable<std::expected<std::string, StoreError>> read_opened(BlobStore& store, BlobId id,
                                                                    std::size_t& largest) {
  auto reader = co_await store.open(id);
  if (!reader) co_return std::unexpected(reader.error());
  std::string body;
  for (;;) {
    auto piece = co_await (*reader)->next();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    largest = std::max(largest, piece->size());
    body += *piece;
  }
  if ((*reader)->size() != body.size()) ADD_FAILURE() << "size() " << (*reader)->size() << " of " << body.size();
  co_return body;
}

// Sizes around the object store's part and range size (8 MiB): spooled up
// and read back through open in pieces of a megabyte at most.
TEST_P(BlobStoreConformance, SpooledAndOpenedAcrossPartBoundaries) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, 8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 17 * kMiB + 3}) {
    const std::string body = random_text(size, static_cast<unsigned>(size) + 5);
    // In pieces of a megabyte, as uploads arrive.
    auto id = run_blob(spool_up(*store_, (size + kMiB - 1) / kMiB, [&](std::size_t i) { return body.substr(i * kMiB, kMiB); }));
    ASSERT_TRUE(id) << size << ": " << id.error().to_string();
    EXPECT_EQ(*id, BlobId::for_bytes(body)) << size;
    std::size_t largest = 0;
    auto back = run_blob(read_opened(*store_, *id, largest));
    ASSERT_TRUE(back) << size << ": " << back.error().to_string();
    EXPECT_TRUE(*back == body) << size;
    EXPECT_LE(largest, kMiB) << size;
  }
}

// A stored body that no longer hashes to its id is refused by open before
// any of it is handed out, wherever it was altered.
TEST_P(BlobStoreConformance, OpenRefusesAlteredBodies) {
  struct Case {
    const char* name;
    std::size_t size;
    std::function<void(std::string&)> alter;
  };
  const std::vector<Case> cases = {
      {"replaced", 100, [](std::string& b) { b = "something else entirely"; }},
      {"first range", 17 * kMiB + 3, [](std::string& b) { b[5] ^= 1; }},
      {"last range", 17 * kMiB + 3, [](std::string& b) { b[17 * kMiB + 1] ^= 1; }},
      {"cut short", 17 * kMiB + 3, [](std::string& b) { b.resize(9 * kMiB); }},
      {"longer", 8 * kMiB, [](std::string& b) { b += "x"; }},
  };
  for (const auto& c : cases) {
    std::string body = random_text(c.size, 99) + c.name;
    auto id = run_blob(store_->put(body));
    ASSERT_TRUE(id) << c.name;
    c.alter(body);
    backend_.tamper(*id, std::move(body));
    auto reader = run_blob(store_->open(*id));
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error(), StoreError::corruption("blob sha256 " + id->hex())) << c.name;
  }
  auto missing = run_blob(store_->open(BlobId::for_bytes("never stored " + GetParam())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::blob("service error"));
}

// What a reader of stream() takes in: every piece, as bytes or (where the
// reader offers them) as ranges of its file read back here, until the end
// or the error that ends it.
struct Streamed {
  std::string body;
  std::optional<StoreError> error;
  bool ranges = false;
};

asio::awaitable<Streamed> read_streamed(BlobStore& store, BlobId id, bool as_ranges,
                                        std::optional<BlobPieces> pieces = std::nullopt) {
  Streamed out;
  // (Not a conditional expression: GCC 12 miscompiles co_await in one.)
  std::expected<std::unique_ptr<BlobReader>, StoreError> reader = std::unexpected(StoreError::blob("unread"));
  if (pieces) reader = co_await store.stream_pieces(id, *pieces);
  else reader = co_await store.stream(id);
  if (!reader) {
    out.error = reader.error();
    co_return out;
  }
  out.ranges = (*reader)->file_ranges();
  for (;;) {
    if (as_ranges && out.ranges) {
      auto range = co_await (*reader)->next_range();
      if (!range) {
        out.error = range.error();
        co_return out;
      }
      if (range->length == 0) break;
      std::string piece(range->length, '\0');
      EXPECT_EQ(::pread(range->fd, piece.data(), piece.size(), static_cast<off_t>(range->offset)),
                static_cast<ssize_t>(piece.size()));
      out.body += piece;
    } else {
      auto piece = co_await (*reader)->next();
      if (!piece) {
        out.error = piece.error();
        co_return out;
      }
      if (piece->empty()) break;
      out.body += *piece;
    }
  }
  if ((*reader)->size() != out.body.size()) ADD_FAILURE() << "size() " << (*reader)->size() << " of " << out.body.size();
  co_return out;
}

// stream() checks as it reads: an intact body comes whole (the file backend
// also as ranges of its file); an altered one never does, wherever it was
// altered: the reader gets at most what came before the end, then the
// Corruption error.
TEST_P(BlobStoreConformance, StreamChecksAsItReads) {
  for (bool as_ranges : {false, true}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB, 3 * kMiB + 5}) {
      const std::string body = random_text(size, static_cast<unsigned>(size) + 11);
      auto id = run_blob(store_->put(body));
      ASSERT_TRUE(id) << size;
      Streamed got = run_blob(read_streamed(*store_, *id, as_ranges));
      ASSERT_FALSE(got.error) << size << ": " << got.error->to_string();
      EXPECT_TRUE(got.body == body) << size;
      EXPECT_EQ(got.ranges, GetParam() == "fs");
    }
    struct Case {
      const char* name;
      std::size_t size;
      std::function<void(std::string&)> alter;
    };
    const std::vector<Case> cases = {
        {"replaced", 100, [](std::string& b) { b = "something else entirely"; }},
        {"first piece", 3 * kMiB + 5, [](std::string& b) { b[5] ^= 1; }},
        {"last piece", 3 * kMiB + 5, [](std::string& b) { b[3 * kMiB + 1] ^= 1; }},
        {"cut short", 3 * kMiB + 5, [](std::string& b) { b.resize(2 * kMiB); }},
        {"longer", 2 * kMiB, [](std::string& b) { b += "x"; }},
        {"emptied", 2 * kMiB, [](std::string& b) { b.clear(); }},
    };
    for (const auto& c : cases) {
      std::string body = random_text(c.size, 98) + c.name + (as_ranges ? "r" : "b");
      auto id = run_blob(store_->put(body));
      ASSERT_TRUE(id) << c.name;
      c.alter(body);
      const std::string stored = body;
      backend_.tamper(*id, std::move(body));
      Streamed got = run_blob(read_streamed(*store_, *id, as_ranges));
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_EQ(*got.error, StoreError::corruption("blob sha256 " + id->hex())) << c.name;
      EXPECT_LT(got.body.size(), std::max<std::size_t>(stored.size(), 1)) << c.name;
    }
  }
  auto missing = run_blob(store_->stream(BlobId::for_bytes("never streamed " + GetParam())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::blob("service error"));
}

// Piece digests: the cut of a body (256 KiB pieces up to 32 MiB, then as
// many as fit 128 pieces), the digests on the pool the same as in one pass,
// and what makes a table consistent.
TEST(BlobPieces, CutAndDigests) {
  constexpr std::size_t kQuarter = kMiB / 4;
  EXPECT_EQ(piece_size_for(0), kQuarter);
  EXPECT_EQ(piece_size_for(kMiB), kQuarter);
  EXPECT_EQ(piece_size_for(32 * kMiB), kQuarter);
  EXPECT_EQ(piece_size_for(32 * kMiB + 1), 2 * kQuarter);
  EXPECT_EQ(piece_size_for(100 * kMiB), kMiB);
  EXPECT_EQ(piece_size_for(std::uint64_t{4} << 30), 32 * kMiB);
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, kQuarter, kQuarter + 1, 5 * kMiB + 3}) {
    const std::string body = random_text(size, 5);
    const BlobPieces p = pieces_of(body);
    EXPECT_TRUE(p.consistent()) << size;
    EXPECT_EQ(p.size, size);
    ASSERT_EQ(p.digests.size(), (size + kQuarter - 1) / kQuarter) << size;
    for (std::size_t i = 0; i < p.digests.size(); ++i)
      EXPECT_EQ(p.digests[i], BlobId::for_bytes(std::string_view(body).substr(i * kQuarter, kQuarter)))
          << size << " " << i;
    EXPECT_EQ(run_blob(digest_pieces(body)), p) << size;
  }
  BlobPieces p = pieces_of(random_text(3 * kMiB, 6));
  p.digests.pop_back();
  EXPECT_FALSE(p.consistent());
  p.piece_size = 0;
  EXPECT_FALSE(p.consistent());
}

// stream_pieces checks each piece against its own digest: an intact body
// comes whole; an altered, cut or grown one never does (the reader gets at
// most what came before the bad piece, then Corruption); on the file
// backend the pieces before a bad one are still given, and a table that
// does not describe the body's size leaves the whole body to be checked.
TEST_P(BlobStoreConformance, StreamPiecesChecksEachPiece) {
  for (bool as_ranges : {false, true}) {
    for (std::size_t size : {std::size_t{1}, kMiB, 3 * kMiB + 5, 9 * kMiB}) {
      const std::string body = random_text(size, static_cast<unsigned>(size) + 21);
      auto id = run_blob(store_->put(body));
      ASSERT_TRUE(id) << size;
      Streamed got = run_blob(read_streamed(*store_, *id, as_ranges, pieces_of(body)));
      ASSERT_FALSE(got.error) << size << ": " << got.error->to_string();
      EXPECT_TRUE(got.body == body) << size;
      EXPECT_EQ(got.ranges, GetParam() == "fs");
    }
    struct Case {
      const char* name;
      std::size_t size;
      std::function<void(std::string&)> alter;
      std::size_t good;  // the file backend gives at least this much first
    };
    const std::vector<Case> cases = {
        {"first piece", 4 * kMiB + 5, [](std::string& b) { b[5] ^= 1; }, 0},
        {"middle", 8 * kMiB, [](std::string& b) { b[4 * kMiB + 100] ^= 1; }, 4 * kMiB},
        {"last piece", 4 * kMiB + 5, [](std::string& b) { b[4 * kMiB + 1] ^= 1; }, 4 * kMiB},
        {"cut short", 4 * kMiB + 5, [](std::string& b) { b.resize(2 * kMiB + 7); }, 2 * kMiB},
        {"longer", 2 * kMiB, [](std::string& b) { b += "x"; }, kMiB},
        {"emptied", 2 * kMiB, [](std::string& b) { b.clear(); }, 0},
    };
    for (const auto& c : cases) {
      std::string body = random_text(c.size, 99) + c.name + (as_ranges ? "r" : "b");
      auto id = run_blob(store_->put(body));
      ASSERT_TRUE(id) << c.name;
      const BlobPieces pieces = pieces_of(body);
      c.alter(body);
      backend_.tamper(*id, body);
      Streamed got = run_blob(read_streamed(*store_, *id, as_ranges, pieces));
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_EQ(*got.error, StoreError::corruption("blob sha256 " + id->hex())) << c.name;
      EXPECT_LT(got.body.size(), pieces.size) << c.name;
      if (GetParam() == "fs") {
        EXPECT_GE(got.body.size(), c.good) << c.name;
        EXPECT_TRUE(got.body == std::string_view(body).substr(0, got.body.size())) << c.name;
      }
    }
    // Pieces of other bytes than the id's: the file backend goes by the
    // pieces and refuses the body; the default checks the id and serves it.
    const std::string body = random_text(2 * kMiB + 1, 31);
    auto id = run_blob(store_->put(body));
    ASSERT_TRUE(id);
    Streamed other = run_blob(read_streamed(*store_, *id, as_ranges, pieces_of(random_text(2 * kMiB + 1, 32))));
    if (GetParam() == "fs") {
      ASSERT_TRUE(other.error);
      EXPECT_EQ(*other.error, StoreError::corruption("blob sha256 " + id->hex()));
    } else {
      EXPECT_FALSE(other.error);
      EXPECT_TRUE(other.body == body);
    }
    // A table that does not fit: the whole body is checked instead.
    BlobPieces unfit = pieces_of(body);
    unfit.digests.pop_back();
    Streamed whole = run_blob(read_streamed(*store_, *id, as_ranges, unfit));
    ASSERT_FALSE(whole.error) << whole.error->to_string();
    EXPECT_TRUE(whole.body == body);
  }
  auto missing = run_blob(store_->stream_pieces(BlobId::for_bytes("never streamed " + GetParam()), pieces_of("x")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::blob("service error"));
}

// Many pieces checked several at a time: the ranges come in order, an
// altered piece ends the body before it, and readers dropped part way (or
// before their first range) leave their checks to stop by themselves.
TEST(FsStreamPieces, ManyPiecesInOrderAndDroppedReaders) {
  const fs::path root = fs::temp_directory_path() / ("mirvak-blob-pieces-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto store = BlobStore::open_files(root, blob_runtime().blocking_pool());
  const std::size_t size = 40 * kMiB + 5;
  const std::string body = random_text(size, 78);
  const BlobPieces pieces = pieces_of(body);
  auto id = run_blob(store->put(body));
  ASSERT_TRUE(id);
  const fs::path file = root / id->object_key();
  auto read_ranges = [&](std::optional<std::size_t> alter_at) {
    return run_blob([&]() -> asio::awaitable<Streamed> {
      Streamed out;
      if (alter_at) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(*alter_at));
        f.put(static_cast<char>(body[*alter_at] ^ 1));
      }
      auto reader = co_await store->stream_pieces(*id, pieces);
      if (!reader) {
        out.error = reader.error();
        co_return out;
      }
      EXPECT_EQ((*reader)->size(), size);
      for (;;) {
        auto range = co_await (*reader)->next_range();
        if (!range) {
          out.error = range.error();
          co_return out;
        }
        if (range->length == 0) break;
        EXPECT_EQ(range->offset, out.body.size());
        EXPECT_LE(range->length, 16 * kMiB);
        std::string piece(range->length, '\0');
        EXPECT_EQ(::pread(range->fd, piece.data(), piece.size(), static_cast<off_t>(range->offset)),
                  static_cast<ssize_t>(piece.size()));
        out.body += piece;
      }
      co_return out;
    }());
  };
  Streamed whole = read_ranges(std::nullopt);
  ASSERT_FALSE(whole.error) << whole.error->to_string();
  EXPECT_TRUE(whole.body == body);
  for (std::size_t at : {std::size_t{3}, 20 * kMiB + 17, size - 1}) {
    Streamed got = read_ranges(at);
    ASSERT_TRUE(got.error) << at;
    EXPECT_EQ(*got.error, StoreError::corruption("blob sha256 " + id->hex())) << at;
    EXPECT_LE(got.body.size(), at / (kMiB / 4) * (kMiB / 4)) << at;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;  // mended for the next case
  }
  for (int i = 0; i < 20; ++i) {
    run_blob([&]() -> asio::awaitable<void> {
      auto reader = co_await store->stream_pieces(*id, pieces);
      EXPECT_TRUE(reader);
      if (!reader || i % 2 == 0) co_return;
      auto range = co_await (*reader)->next_range();
      EXPECT_TRUE(range && range->length > 0);
    }());
  }
  Streamed again = read_ranges(std::nullopt);
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(again.body == body);
  fs::remove_all(root);
}

// A file read as ranges over several turns of its check: the ranges cover
// it in order, none longer than 16 MiB, and the last is the tail after the
// last whole MiB; an alteration anywhere (also one made after the stream
// was opened) ends it with the Corruption error short of the end; a reader
// dropped part way leaves its check to stop by itself.
TEST(FsStreamRanges, LargeFilesComeInCheckedRangesAndAlteredOnesNeverWhole) {
  const fs::path root = fs::temp_directory_path() / ("mirvak-blob-ranges-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto store = BlobStore::open_files(root, blob_runtime().blocking_pool());
  const std::size_t size = 40 * kMiB + 5;
  const std::string body = random_text(size, 77);
  auto id = run_blob(store->put(body));
  ASSERT_TRUE(id);
  const fs::path file = root / id->object_key();

  auto read_ranges = [&](bool alter_after_open, std::size_t at, std::vector<std::size_t>& lengths) {
    return run_blob([&]() -> asio::awaitable<Streamed> {
      Streamed out;
      auto reader = co_await store->stream(*id);
      if (!reader) {
        out.error = reader.error();
        co_return out;
      }
      if (alter_after_open) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(body[at] ^ 1));
      }
      for (;;) {
        auto range = co_await (*reader)->next_range();
        if (!range) {
          out.error = range.error();
          co_return out;
        }
        if (range->length == 0) break;
        EXPECT_EQ(range->offset, out.body.size());
        lengths.push_back(range->length);
        std::string piece(range->length, '\0');
        EXPECT_EQ(::pread(range->fd, piece.data(), piece.size(), static_cast<off_t>(range->offset)),
                  static_cast<ssize_t>(piece.size()));
        out.body += piece;
      }
      co_return out;
    }());
  };

  std::vector<std::size_t> lengths;
  Streamed whole = read_ranges(false, 0, lengths);
  ASSERT_FALSE(whole.error) << whole.error->to_string();
  EXPECT_TRUE(whole.body == body);
  ASSERT_GE(lengths.size(), 2u);
  for (std::size_t n : lengths) EXPECT_LE(n, 16 * kMiB);
  EXPECT_EQ(lengths.back(), 5u);

  for (std::size_t at : {std::size_t{3}, 33 * kMiB + 1, size - 1}) {
    std::vector<std::size_t> seen;
    Streamed got = read_ranges(true, at, seen);
    ASSERT_TRUE(got.error) << at;
    EXPECT_EQ(*got.error, StoreError::corruption("blob sha256 " + id->hex())) << at;
    EXPECT_LT(got.body.size(), size) << at;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;  // mended for the next case
  }

  // Dropped after its first range, many times over: nothing waits for it.
  for (int i = 0; i < 20; ++i) {
    run_blob([&]() -> asio::awaitable<void> {
      auto reader = co_await store->stream(*id);
      EXPECT_TRUE(reader);
      if (!reader) co_return;
      auto range = co_await (*reader)->next_range();
      EXPECT_TRUE(range && range->length > 0);
    }());
  }
  Streamed again = read_ranges(false, 0, lengths);
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(again.body == body);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobStoreConformance, ::testing::Values("s3", "fs"),
                         [](const auto& info) { return info.param; });

TEST(S3BlobStore, RefusedCredentialsAndForeignBuckets) {
  BlobConfig wrong = moto_config("mirvak-blobs");
  wrong.secret_key = "not-the-secret";
  auto store = BlobStore::connect(wrong);
  auto put = run_blob(store->put("signed with the wrong secret"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), StoreError::blob("service error"));
  auto get = run_blob(store->get(BlobId::for_bytes("x")));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(), StoreError::blob("service error"));
  auto ensure = run_blob(store->ensure_bucket());
  ASSERT_FALSE(ensure);
  EXPECT_EQ(ensure.error().to_string(), "blob: unhandled error (SignatureDoesNotMatch)");

  // The bucket exists but belongs to another account: not ours to use.
  auto foreign = run_blob(BlobStore::connect(moto_config("foreign-bucket"))->ensure_bucket());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), StoreError::blob("unhandled error (BucketAlreadyExists)"));
}

TEST(S3BlobStore, TransportFailureClasses) {
  asio::io_context ioc;
  // Listens but never accepts: requests are sent and never answered.
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto closed_port = closed.local_endpoint().port();
  closed.close();
  asio::ip::tcp::acceptor garbage(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread answer([&] {
    boost::system::error_code ec;
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::socket s(ioc);
      garbage.accept(s, ec);
      if (ec) return;
      asio::write(s, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")), ec);
    }
  });

  auto open = [](std::string endpoint) {
    net::HttpClientOptions o = s3_http_options();
    o.exchange_timeout = 300ms;
    return connect_s3(BlobConfig{std::move(endpoint), "us-east-1", "b", "k", "s"}, net::HttpClient(o));
  };
  struct Case {
    std::string endpoint;
    std::string text;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "request has timed out"},
      {"http://127.0.0.1:" + std::to_string(closed_port), "dispatch failure"},
      {"http://127.0.0.1:" + std::to_string(garbage.local_endpoint().port()), "response error"},
      {"not an endpoint", "failed to construct request"},
  };
  for (const auto& c : cases) {
    auto store = open(c.endpoint);
    auto put = run_blob(store->put("x"));
    ASSERT_FALSE(put) << c.endpoint;
    EXPECT_EQ(put.error(), StoreError::blob(c.text)) << c.endpoint;
    if (c.text == "response error") {
      auto get = run_blob(store->get(BlobId::for_bytes("x")));
      ASSERT_FALSE(get);
      EXPECT_EQ(get.error(), StoreError::blob(c.text));
    }
  }
  // Bucket creation against an object store that is not there says why.
  auto ensure = run_blob(open(cases[1].endpoint)->ensure_bucket());
  ASSERT_FALSE(ensure);
  EXPECT_TRUE(ensure.error().text().starts_with("dispatch failure (connect failed: ")) << ensure.error().text();
  EXPECT_NE(ensure.error().text().find(cases[1].endpoint.substr(7)), std::string::npos) << ensure.error().text();
  answer.join();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// A 64 MiB body spooled up a megabyte at a time and read back through open:
// the process's peak resident set grows by far less than the body, which
// is never held whole (by the test either: its pieces are made and checked
// one at a time).
TEST(S3BlobStore, LargeBodiesGoUpAndComeDownInBoundedMemory) {
  constexpr std::size_t kPieces = 64;
  auto piece = [](std::size_t i) { return random_text(kMiB, 1000 + static_cast<unsigned>(i)); };
  core::Sha256 digest;
  for (std::size_t i = 0; i < kPieces; ++i) digest.update(piece(i));
  const BlobId expected = *BlobId::from_raw(digest.finish());

  auto store = BlobStore::connect(moto_config("mirvak-large"));
  ASSERT_TRUE(run_blob(store->ensure_bucket()));
  // Buffers of a megabyte and more mapped and unmapped directly, so that
  // the resident set counts what is held at once, not what the allocator
  // keeps for later.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMiB));
  // Resets the peak resident set to the current one.
  ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"));
  const long before = status_kib("VmRSS");
  auto up = run_blob(spool_up(*store, kPieces, piece));
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_EQ(*up, expected);
  auto down = run_blob([](BlobStore& store, BlobId id, auto piece) -> asio::awaitable<std::expected<std::size_t, StoreError>> {
    auto reader = co_await store.open(id);
    if (!reader) co_return std::unexpected(reader.error());
    std::size_t pieces = 0;
    for (;; ++pieces) {
      auto next = co_await (*reader)->next();
      if (!next) co_return std::unexpected(next.error());
      if (next->empty()) break;
      if (pieces >= kPieces || *next != piece(pieces)) ADD_FAILURE() << "piece " << pieces << " differs";
    }
    co_return pieces;
  }(*store, *up, piece));
  ASSERT_TRUE(down) << down.error().to_string();
  EXPECT_EQ(*down, kPieces);
  // Held whole, the body alone would take all 64 MiB (and its copies more).
  const long growth_mib = (status_kib("VmHWM") - before) / 1024;
  EXPECT_LT(growth_mib, 40) << "peak resident set grew by " << growth_mib << " MiB for a 64 MiB body";
}

// A TCP relay to a loopback port that cuts the connection both ways as soon
// as the client has sent `trigger`; everything else passes unchanged (and,
// if asked, is kept for sent()).
class CuttingRelay {
 public:
  CuttingRelay(std::uint16_t target, std::string trigger, bool record = false)
      : target_(target), trigger_(std::move(trigger)), record_(record) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CuttingRelay() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::uint16_t port = 0;
  std::atomic<int> cuts{0};

  // What clients sent through the relay so far (when recording).
  std::string sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }
  void pump(int from, int to, bool watch) {
    std::vector<char> buf(1 << 16);
    std::string tail;
    for (;;) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (watch && record_) {
        std::lock_guard lock(mutex_);
        sent_.append(buf.data(), static_cast<std::size_t>(n));
      }
      if (watch) {
        tail.append(buf.data(), static_cast<std::size_t>(n));
        if (tail.find(trigger_) != std::string::npos) {
          // Reset the client's connection (a disconnect by AF_UNSPEC) so that
          // its sending fails at once.
          sockaddr unspec{};
          unspec.sa_family = AF_UNSPEC;
          ::connect(from, &unspec, sizeof unspec);
          ++cuts;
          break;
        }
        if (tail.size() > trigger_.size()) tail.erase(0, tail.size() - trigger_.size());
      }
      bool sent = true;
      for (ssize_t at = 0; at < n && sent;) {
        const ssize_t w = ::send(to, buf.data() + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
        sent = w > 0;
        at += w;
      }
      if (!sent) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t target_;
  std::string trigger_;
  bool record_;
  std::string sent_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// The ranges a reader fetches follow the pieces its caller asks for: large
// ones while the pieces grow (a client keeping up), a block at a time once
// they stay small or shrink (a client fallen behind), large again once they
// are back at their most; the range in hand is cut down when the reader is
// limited. Whatever the pattern, the whole body comes out byte for byte.
TEST(S3BlobStore, ALimitedReaderFetchesSmallRanges) {
  const BlobConfig direct = moto_config("mirvak-paced");
  ASSERT_TRUE(run_blob(BlobStore::connect(direct)->ensure_bucket()));
  const std::string body = random_text(20 * kMiB + 5, 47);
  auto id = run_blob(BlobStore::connect(direct)->put(body));
  ASSERT_TRUE(id) << id.error().to_string();
  constexpr std::size_t kLeast = 64 * 1024;
  // The limit before each piece, from the octets handed out so far.
  using Pace = std::function<std::size_t(std::size_t)>;
  const Pace growing = [](std::size_t at) { return std::min(kMiB, kLeast << std::min<std::size_t>(at / kLeast, 4)); };
  struct Case {
    const char* name;
    Pace pace;
    std::uint64_t most_range_after_open;   // the largest range fetched once open
    std::uint64_t least_range_after_open;  // the smallest, but the last
  };
  const Case cases[] = {
      {"keeps up", growing, 8 * kMiB, 8 * kMiB},
      {"slow from the start", [](std::size_t) { return kLeast; }, 256 * 1024, 256 * 1024},
      {"falls behind after 9 MiB", [&](std::size_t at) { return at < 9 * kMiB ? growing(at) : kLeast; }, 8 * kMiB,
       256 * 1024},
      {"no limit", nullptr, 8 * kMiB, 8 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CuttingRelay relay(moto().port, "never sent by a client", true);
    BlobConfig via = direct;
    via.endpoint = "http://127.0.0.1:" + std::to_string(relay.port);
    auto store = BlobStore::connect(via);
    std::size_t opened_at = 0;
    auto got = run_blob([](BlobStore& store, BlobId id, const Pace& pace, CuttingRelay& relay,
                           std::size_t& opened_at) -> asio::awaitable<std::expected<std::string, StoreError>> {
      auto reader = co_await store.open(id);
      if (!reader) co_return std::unexpected(reader.error());
      opened_at = relay.sent().size();
      std::string out;
      for (;;) {
        if (pace) (*reader)->limit_pieces(pace(out.size()));
        auto next = co_await (*reader)->next();
        if (!next) co_return std::unexpected(next.error());
        if (next->empty()) break;
        if (pace) EXPECT_LE(next->size(), pace(out.size()));
        out += *next;
      }
      co_return out;
    }(*store, *id, c.pace, relay, opened_at));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == body) << "the body differs";
    // The ranges asked for once open, in order: each starts where the one
    // before ended, or earlier when that one was cut down.
    const std::string sent = relay.sent().substr(opened_at);
    std::vector<std::uint64_t> lengths;
    std::uint64_t next_from = 8 * kMiB;  // past the range the open kept
    for (std::size_t at = sent.find("bytes="); at != std::string::npos; at = sent.find("bytes=", at + 1)) {
      std::uint64_t from = 0, to = 0;
      ASSERT_EQ(std::sscanf(sent.c_str() + at, "bytes=%" SCNu64 "-%" SCNu64, &from, &to), 2);
      EXPECT_LE(from, next_from) << "a range skipped";
      next_from = to + 1;
      lengths.push_back(to - from + 1);
    }
    ASSERT_GE(lengths.size(), 2u);
    EXPECT_EQ(next_from, body.size()) << "the ranges end before the body";
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), c.most_range_after_open);
    EXPECT_EQ(*std::min_element(lengths.begin(), lengths.end() - 1), c.least_range_after_open)
        << lengths.size() << " ranges";
  }
}

// A part that does not get through aborts the multipart upload (the object
// store keeps nothing of it), the spool stays failed and nothing is stored
// under the body's id; a spool dropped unfinished aborts its upload too.
TEST(S3BlobStore, AFailedPartAbortsTheUpload) {
  const BlobConfig direct = moto_config("mirvak-abort");
  ASSERT_TRUE(run_blob(BlobStore::connect(direct)->ensure_bucket()));
  ASSERT_EQ(uploads_in_progress(direct), 0u);
  CuttingRelay relay(moto().port, "partNumber=2&");
  BlobConfig via = direct;
  via.endpoint = "http://127.0.0.1:" + std::to_string(relay.port);
  auto store = BlobStore::connect(via);

  const std::string body = random_text(20 * kMiB, 31);
  auto spool = store->spool();
  std::size_t at = 0;
  for (; at < 9 * kMiB; at += kMiB) ASSERT_TRUE(run_blob(spool->write(body.substr(at, kMiB)))) << at;
  EXPECT_EQ(uploads_in_progress(direct), 1u);  // the first part went up
  std::optional<StoreError> failed;
  for (; at < body.size() && !failed; at += kMiB)
    if (auto written = run_blob(spool->write(body.substr(at, kMiB))); !written) failed = written.error();
  ASSERT_TRUE(failed) << "the second part was not cut";
  EXPECT_EQ(*failed, StoreError::blob("dispatch failure"));
  EXPECT_GE(relay.cuts.load(), 1);
  EXPECT_EQ(uploads_in_progress(direct), 0u);
  EXPECT_FALSE(run_blob(spool->write("more")));
  EXPECT_FALSE(run_blob(spool->finish()));
  auto stored = run_blob(BlobStore::connect(direct)->get(BlobId::for_bytes(body)));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), StoreError::blob("service error"));

  // Dropped after its first part: the upload is aborted in the background.
  auto dropped = BlobStore::connect(direct)->spool();
  for (at = 0; at < 9 * kMiB; at += kMiB) ASSERT_TRUE(run_blob(dropped->write(body.substr(at, kMiB))));
  EXPECT_EQ(uploads_in_progress(direct), 1u);
  dropped.reset();
  for (int i = 0; i < 200 && uploads_in_progress(direct) != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(uploads_in_progress(direct), 0u);
}

// ---- The spool sweep -------------------------------------------------------------

// Milliseconds since the Unix epoch of a listing's time stamp
// ("2026-12-18T06:20:00.000Z").
std::int64_t stamp_ms(const std::string& stamp) {
  std::tm tm{};
  const char* rest = ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_NE(rest, nullptr) << stamp;
  std::int64_t ms = static_cast<std::int64_t>(::timegm(&tm)) * 1000;
  if (rest != nullptr && *rest == '.') ms += std::stoi(std::string(rest + 1, 3));
  return ms;
}

// The text of every <tag> of a listing.
std::vector<std::string> tags(const std::string& body, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    auto end = body.find(close, at);
    out.push_back(body.substr(at + open.size(), end - at - open.size()));
  }
  return out;
}

// What the bucket holds, one listing each: the key of every object with its
// time stamp, and the key of every upload in progress with its start.
struct BucketState {
  std::map<std::string, std::int64_t> objects;
  std::multimap<std::string, std::int64_t> uploads;
};
BucketState bucket_state(const BlobConfig& c) {
  BucketState s;
  auto objects = raw_s3(c, "GET", "", "list-type=2");
  EXPECT_EQ(objects.status, 200u) << objects.body;
  for (const auto& entry : tags(objects.body, "Contents"))
    s.objects.emplace(tags(entry, "Key").at(0), stamp_ms(tags(entry, "LastModified").at(0)));
  auto uploads = raw_s3(c, "GET", "", "uploads=");
  EXPECT_EQ(uploads.status, 200u) << uploads.body;
  for (const auto& entry : tags(uploads.body, "Upload"))
    s.uploads.emplace(tags(entry, "Key").at(0), stamp_ms(tags(entry, "Initiated").at(0)));
  return s;
}

// A multipart upload started under `key` and left unfinished, with one part.
void start_upload(const BlobConfig& c, const std::string& key) {
  auto created = raw_s3(c, "POST", "/" + key, "uploads=");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = tags(created.body, "UploadId").at(0);
  auto part = raw_s3(c, "PUT", "/" + key, "partNumber=1&uploadId=" + aws_uri_encode(id), "a first part");
  ASSERT_EQ(part.status, 200u) << part.body;
}

// Waits until the object store's clock, as its time stamps show it, is past
// `ms`, so that what is written next is dated later than everything before.
void let_store_clock_pass(const BlobConfig& c, std::int64_t ms) {
  for (;;) {
    raw_s3_put(c, "tick", "tick");
    if (bucket_state(c).objects.at("tick") > ms) return;
    std::this_thread::sleep_for(100ms);
  }
}

// A spool key made at `ms` (milliseconds since the Unix epoch).
std::string spool_key_at(std::int64_t ms, const std::string& name) {
  return fmt::format("spool/{:016x}-{}", static_cast<std::uint64_t>(ms), name);
}

// Left-overs of spools are swept by age, listed a page at a time: those
// dated before the cut-off go, by the object store's date and the date in
// their key where there is one; younger ones stay, and nothing outside the
// spool keys is ever touched, however old. (moto dates every upload in 2010,
// so there the key decides for uploads.)
TEST(S3BlobStore, SpoolSweepRemovesOldLeftOversOnly) {
  const BlobConfig c = moto_config("mirvak-sweep");
  ASSERT_TRUE(run_blob(BlobStore::connect(c)->ensure_bucket()));
  // Two entries a page: the spool's seven objects take four pages.
  auto store = connect_s3(c, net::HttpClient(s3_http_options()), 2);
  const std::int64_t day = 86'400'000, start = core::now_ms();

  // Never the sweep's: a blob, an upload under a blob's key, and keys that
  // only look like the spool's.
  auto blob = run_blob(store->put("a stored body"));
  ASSERT_TRUE(blob);
  const std::string blob_upload = BlobId::for_bytes("being uploaded elsewhere").object_key();
  start_upload(c, blob_upload);
  raw_s3_put(c, "spoolish/x", "not a spool key");
  raw_s3_put(c, "blobs/spool/y", "not a spool key");

  // Written before the cut-off; o5 says in its key that it is younger.
  const std::string o4 = spool_key_at(start - day, "o4"), o5 = spool_key_at(start + day, "o5");
  for (const auto& k : {std::string("spool/o1"), std::string("spool/o2"), std::string("spool/o3"), o4, o5})
    raw_s3_put(c, k, "a finished spool body");
  std::int64_t old_max = 0;
  for (const auto& [k, at] : bucket_state(c).objects) old_max = std::max(old_max, at);
  let_store_clock_pass(c, old_max);
  const std::int64_t cut_off = old_max + 1;
  // Written after it.
  for (const char* k : {"spool/o6", "spool/o7"}) raw_s3_put(c, k, "a spool body being published");

  // Uploads: dated by their keys (one at the cut-off itself is not before
  // it), u6 by the object store alone.
  const std::vector<std::string> old_uploads{spool_key_at(start - day, "u1"), spool_key_at(start - day, "u2"),
                                             spool_key_at(cut_off - 1, "u3"), "spool/u6"};
  const std::vector<std::string> young_uploads{spool_key_at(start + day, "u4"), spool_key_at(cut_off, "u5")};
  for (const auto& k : old_uploads) start_upload(c, k);
  for (const auto& k : young_uploads) start_upload(c, k);

  auto report = run_blob(store->sweep_spool(cut_off));
  EXPECT_FALSE(report.error) << report.error->to_string();
  EXPECT_EQ(report.uploads_aborted, 4u);
  EXPECT_EQ(report.objects_deleted, 4u);
  EXPECT_EQ(report.kept, 5u);
  EXPECT_EQ(report.failed, 0u);
  auto keys = [](const auto& entries) {
    std::set<std::string> out;
    for (const auto& [k, at] : entries) out.insert(k);
    return out;
  };
  auto after = bucket_state(c);
  EXPECT_EQ(keys(after.uploads), (std::set<std::string>{blob_upload, young_uploads[0], young_uploads[1]}));
  const std::set<std::string> others{blob->object_key(), "spoolish/x", "blobs/spool/y", "tick"};
  std::set<std::string> expected = others;
  expected.insert({o5, "spool/o6", "spool/o7"});
  EXPECT_EQ(keys(after.objects), expected);

  // Two days on everything of the spools goes, and still nothing else.
  report = run_blob(store->sweep_spool(core::now_ms() + 2 * day));
  EXPECT_FALSE(report.error) << report.error->to_string();
  EXPECT_EQ(report.uploads_aborted, 2u);
  EXPECT_EQ(report.objects_deleted, 3u);
  EXPECT_EQ(report.kept, 0u);
  after = bucket_state(c);
  EXPECT_EQ(keys(after.uploads), std::set<std::string>{blob_upload});
  EXPECT_EQ(keys(after.objects), others);
  EXPECT_EQ(run_blob(store->get(*blob)).value(), "a stored body");

  // Nothing left: a pass with nothing to do.
  report = run_blob(store->sweep_spool(core::now_ms() + 2 * day));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.uploads_aborted + report.objects_deleted + report.kept + report.failed, 0u);
}

// A body left behind by a spool that never got to its end: the unfinished
// multipart upload of a spool dropped without its background abort (the
// process ended) and the finished object of one that was never published.
TEST(S3BlobStore, SpoolSweepRemovesWhatASpoolLeft) {
  const BlobConfig c = moto_config("mirvak-sweep-spool");
  ASSERT_TRUE(run_blob(BlobStore::connect(c)->ensure_bucket()));
  const std::string body = random_text(9 * kMiB, 41);
  {
    // No executor runs the dropped spool's abort: its runtime is gone.
    net::Runtime gone(1, 1);
    auto store = BlobStore::connect(c);
    auto unfinished = store->spool();
    auto finished = store->spool();
    gone.block_on([](BlobSpool& a, BlobSpool& b, const std::string& body) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await a.write(body));
      EXPECT_TRUE(co_await b.write(body));
      EXPECT_TRUE(co_await b.finish());
    }(*unfinished, *finished, body));
    gone.stop();
    (void)unfinished.release();  // the process ends with both spools alive
    (void)finished.release();
  }
  auto state = bucket_state(c);
  ASSERT_EQ(state.uploads.size(), 1u);
  ASSERT_EQ(state.objects.size(), 1u);
  EXPECT_TRUE(state.objects.begin()->first.starts_with("spool/"));

  // Younger than an hour: both stay.
  auto report = run_blob(BlobStore::connect(c)->sweep_spool(core::now_ms() - 3'600'000));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.kept, 2u);
  EXPECT_EQ(report.uploads_aborted + report.objects_deleted, 0u);
  EXPECT_EQ(bucket_state(c).uploads.size(), 1u);
  EXPECT_EQ(bucket_state(c).objects.size(), 1u);

  report = run_blob(BlobStore::connect(c)->sweep_spool(core::now_ms() + 86'400'000));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.uploads_aborted, 1u);
  EXPECT_EQ(report.objects_deleted, 1u);
  state = bucket_state(c);
  EXPECT_TRUE(state.uploads.empty());
  EXPECT_TRUE(state.objects.empty());
}

// Failures of the object store end nothing: a listing that fails ends the
// pass with its error; a refused delete is counted and the others go on.
TEST(S3BlobStore, SpoolSweepToleratesObjectStoreFailures) {
  struct Case {
    std::string name;
    BlobConfig config;
    std::string error;
  };
  BlobConfig missing = moto_config("mirvak-sweep-none");
  BlobConfig unreachable = moto_config("mirvak-sweep-none");
  unreachable.endpoint = "http://127.0.0.1:9";
  BlobConfig refused = moto_config("mirvak-sweep-none");
  refused.secret_key = "wrong";
  for (const auto& k : std::vector<Case>{{"missing bucket", missing, "service error (NoSuchBucket)"},
                                         {"unreachable", unreachable, "dispatch failure"},
                                         {"wrong credential", refused, "service error (SignatureDoesNotMatch)"}}) {
    auto report = run_blob(BlobStore::connect(k.config)->sweep_spool(core::now_ms()));
    ASSERT_TRUE(report.error) << k.name;
    EXPECT_EQ(*report.error, StoreError::blob(k.error)) << k.name << ": " << report.error->to_string();
    EXPECT_EQ(report.uploads_aborted + report.objects_deleted + report.failed, 0u) << k.name;
  }

  // One delete cut off on its way: the other left-overs still go.
  const BlobConfig direct = moto_config("mirvak-sweep-cut");
  ASSERT_TRUE(run_blob(BlobStore::connect(direct)->ensure_bucket()));
  for (const char* k : {"spool/a", "spool/b", "spool/c"}) raw_s3_put(direct, k, "left over");
  start_upload(direct, "spool/d");
  CuttingRelay relay(moto().port, "DELETE /mirvak-sweep-cut/spool/b ");
  BlobConfig via = direct;
  via.endpoint = "http://127.0.0.1:" + std::to_string(relay.port);
  auto report = run_blob(BlobStore::connect(via)->sweep_spool(core::now_ms() + 86'400'000));
  EXPECT_FALSE(report.error) << report.error->to_string();
  EXPECT_EQ(report.failed, 1u);
  EXPECT_EQ(report.objects_deleted, 2u);
  EXPECT_EQ(report.uploads_aborted, 1u);
  EXPECT_GE(relay.cuts.load(), 1);
  auto state = bucket_state(direct);
  EXPECT_TRUE(state.uploads.empty());
  ASSERT_EQ(state.objects.size(), 1u);
  EXPECT_EQ(state.objects.begin()->first, "spool/b");
}

// A loopback HTTP/1.1 server answering each request by its request line
// with `answer` (status and body), for listings the S3 peer of these tests
// does not page (moto ignores max-uploads). Keeps every request line.
class ScriptedHttp {
 public:
  using Answer = std::function<std::pair<unsigned, std::string>(const std::string& request_line)>;
  explicit ScriptedHttp(Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~ScriptedHttp() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::uint16_t port = 0;

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // The requests here carry no body.
      const std::string line = in.substr(0, in.find("\r\n"));
      in.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      auto [status, body] = answer_(line);
      const std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  Answer answer_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> servers_;
  std::vector<std::string> requests_;
};

// Unfinished uploads listed over several pages: the markers of each page
// ask for the next one, every old upload of every page is aborted, and a
// truncated page whose markers do not move on ends the pass with an error
// instead of asking for the same page for ever.
TEST(S3BlobStore, SpoolSweepPagesThroughUploads) {
  const std::string old = spool_key_at(core::now_ms() - 86'400'000, "");
  auto upload = [&](char c) {
    return "<Upload><Key>" + old + c + "</Key><UploadId>id-" + c +
           "</UploadId><Initiated>2026-01-01T00:00:00.000Z</Initiated></Upload>";
  };
  auto page = [&](std::string uploads, std::optional<char> next) {
    std::string body = "<ListMultipartUploadsResult><IsTruncated>" + std::string(next ? "true" : "false") +
                       "</IsTruncated>";
    if (next) body += "<NextKeyMarker>" + old + *next + "</NextKeyMarker><NextUploadIdMarker>id-" + *next +
                      "</NextUploadIdMarker>";
    return body + uploads + "</ListMultipartUploadsResult>";
  };
  const std::string after_b = "key-marker=" + aws_uri_encode(old + "b") + "&max-uploads=2&prefix=spool&upload-id-marker=id-b&uploads=";
  const std::string after_d = "key-marker=" + aws_uri_encode(old + "d") + "&max-uploads=2&prefix=spool&upload-id-marker=id-d&uploads=";
  struct Case {
    std::string name;
    bool stuck;  // the second page names the same markers again
  };
  for (const auto& k : std::vector<Case>{{"three pages", false}, {"markers that do not move", true}}) {
    ScriptedHttp server([&](const std::string& line) -> std::pair<unsigned, std::string> {
      if (line.starts_with("DELETE ")) return {204, ""};
      if (line.find("list-type=2") != std::string::npos)
        return {200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"};
      if (line.find("?max-uploads=2&prefix=spool&uploads= ") != std::string::npos)
        return {200, page(upload('a') + upload('b'), 'b')};
      if (line.find("?" + after_b + " ") != std::string::npos)
        return {200, page(upload('c') + upload('d'), k.stuck ? 'b' : 'd')};
      if (line.find("?" + after_d + " ") != std::string::npos) return {200, page(upload('e'), std::nullopt)};
      return {400, "<Error><Code>UnexpectedRequest</Code></Error>"};
    });
    BlobConfig c{"http://127.0.0.1:" + std::to_string(server.port), "us-east-1", "paged", "key", "secret"};
    auto report = run_blob(connect_s3(c, net::HttpClient(s3_http_options()), 2)->sweep_spool(core::now_ms()));
    std::set<std::string> aborted;
    for (const auto& line : server.requests())
      if (line.starts_with("DELETE ")) aborted.insert(line.substr(line.find("uploadId=") + 9, 4));
    if (k.stuck) {
      ASSERT_TRUE(report.error) << k.name;
      EXPECT_EQ(*report.error, StoreError::blob("response error")) << k.name;
      EXPECT_EQ(aborted, (std::set<std::string>{"id-a", "id-b", "id-c", "id-d"})) << k.name;
    } else {
      EXPECT_FALSE(report.error) << k.name << ": " << report.error->to_string();
      EXPECT_EQ(aborted, (std::set<std::string>{"id-a", "id-b", "id-c", "id-d", "id-e"})) << k.name;
      EXPECT_EQ(report.uploads_aborted, 5u) << k.name;
    }
    EXPECT_EQ(report.failed, 0u) << k.name;
  }
}

// Sets a file's modification time (not following a link), in seconds since the epoch.
void set_mtime(const fs::path& p, std::int64_t secs) {
  const struct timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The file-system sweep removes, of what a crash leaves, the spool files and
// write temporaries older than the cut-off, and no other name.
TEST(FsBlobStore, SpoolSweepRemovesOnlyOldLeftOvers) {
  fs::path root = fs::temp_directory_path() / ("mirvak-fssweep-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto store = BlobStore::open_files(root, blob_runtime().blocking_pool());
  ASSERT_TRUE(run_blob(store->ensure_bucket()));
  auto id = run_blob(store->put("abc"));
  ASSERT_TRUE(id);
  const fs::path blobs = root / "blobs";
  const std::string h = id->hex();  // "ba78..."
  const std::string e3 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string spool_hex(32, 'a'), tmp_hex = "0123456789abcdef";
  const std::int64_t now = core::now_ms() / 1000;
  const std::int64_t old = now - 7200, young = now + 60;
  struct Case {
    fs::path path;  // under root/blobs
    std::int64_t mtime;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".spool-" + spool_hex, old, true},
      {".spool-" + std::string(32, 'b'), young, false},
      {fs::path("ba") / ("." + h + ".tmp-" + tmp_hex), old, true},
      {fs::path("ba") / ("." + h + ".tmp-fedcba9876543210"), young, false},
      // Look-alikes, all old.
      {".spool-" + std::string(31, 'a'), old, false},
      {".spool-" + std::string(33, 'a'), old, false},
      {".spool-" + std::string(32, 'A'), old, false},
      {"spool-" + spool_hex, old, false},
      {".spool-" + spool_hex + ".x", old, false},
      {fs::path("ba") / (".spool-" + spool_hex), old, false},
      {"." + h + ".tmp-" + tmp_hex, old, false},                               // not in its directory
      {fs::path("ba") / ("." + e3 + ".tmp-" + tmp_hex), old, false},           // another directory's
      {fs::path("ba") / ("." + h + ".tmp-" + tmp_hex.substr(1)), old, false},  // short suffix
      {fs::path("ba") / ("." + h + ".tmp-" + tmp_hex + "0"), old, false},
      {fs::path("ba") / (h + ".tmp-" + tmp_hex), old, false},
      {fs::path("BA") / ("." + h + ".tmp-" + tmp_hex), old, false},
      {fs::path("e3") / e3, old, false},  // a blob file
  };
  for (const auto& c : cases) {
    fs::create_directories((blobs / c.path).parent_path());
    std::ofstream(blobs / c.path) << "left over";
    set_mtime(blobs / c.path, c.mtime);
  }
  set_mtime(blobs / "ba" / h, old);
  // Neither a link with a spool's name nor a directory with a temporary's
  // name is a left-over, nor is a spool's name outside root/blobs.
  fs::create_symlink(blobs / "ba" / h, blobs / (".spool-" + std::string(32, 'c')));
  set_mtime(blobs / (".spool-" + std::string(32, 'c')), old);
  fs::create_directory(blobs / "ba" / ("." + h + ".tmp-" + std::string(16, '1')));
  set_mtime(blobs / "ba" / ("." + h + ".tmp-" + std::string(16, '1')), old);
  std::ofstream(root / (".spool-" + spool_hex)) << "beside the store";
  set_mtime(root / (".spool-" + spool_hex), old);

  auto report = run_blob(store->sweep_spool(core::now_ms() - 3'600'000));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.objects_deleted, 2u);
  EXPECT_EQ(report.kept, 2u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_EQ(report.uploads_aborted, 0u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(blobs / c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_symlink(blobs / (".spool-" + std::string(32, 'c'))));
  EXPECT_TRUE(fs::is_directory(blobs / "ba" / ("." + h + ".tmp-" + std::string(16, '1'))));
  EXPECT_TRUE(fs::exists(root / (".spool-" + spool_hex)));
  EXPECT_EQ(run_blob(store->get(*id)).value(), "abc");

  // A second pass finds only the young ones.
  report = run_blob(store->sweep_spool(core::now_ms() - 3'600'000));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.objects_deleted + report.failed, 0u);
  EXPECT_EQ(report.kept, 2u);
  fs::remove_all(root);
}

// The names the spool really makes are the ones swept; a spool whose file
// was swept under it still publishes its body.
TEST(FsBlobStore, SpoolSweepTakesARealSpoolFile) {
  fs::path root = fs::temp_directory_path() / ("mirvak-fsspool-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto store = BlobStore::open_files(root, blob_runtime().blocking_pool());
  ASSERT_TRUE(run_blob(store->ensure_bucket()));
  auto spool = store->spool();
  ASSERT_TRUE(run_blob(spool->write("a body cut short")));
  auto spool_files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / "blobs")) n += e.path().filename().string().starts_with(".spool-");
    return n;
  };
  ASSERT_EQ(spool_files(), 1u);
  auto report = run_blob(store->sweep_spool(core::now_ms() - 3'600'000));
  EXPECT_EQ(report.kept, 1u);
  EXPECT_EQ(spool_files(), 1u);
  report = run_blob(store->sweep_spool(core::now_ms() + 3'600'000));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.objects_deleted, 1u);
  EXPECT_EQ(spool_files(), 0u);

  auto id = run_blob(spool->finish());
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_blob(spool->publish()));
  EXPECT_EQ(run_blob(store->get(*id)).value(), "a body cut short");
  spool.reset();
  fs::remove_all(root);
}

// An unreadable store directory ends the pass with an error; a store not
// made yet has nothing to sweep.
TEST(FsBlobStore, SpoolSweepOfAMissingOrBrokenStore) {
  fs::path root = fs::temp_directory_path() / ("mirvak-fsnone-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto report = run_blob(BlobStore::open_files(root, blob_runtime().blocking_pool())->sweep_spool(core::now_ms()));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.objects_deleted + report.kept + report.failed, 0u);
  fs::create_directories(root);
  std::ofstream(root / "blobs") << "a file where a directory belongs";
  report = run_blob(BlobStore::open_files(root, blob_runtime().blocking_pool())->sweep_spool(core::now_ms()));
  ASSERT_TRUE(report.error);
  EXPECT_TRUE(report.error->text().starts_with("dispatch failure (")) << report.error->text();
  fs::remove_all(root);
}

TEST(FsBlobStore, FilesLieUnderTheObjectKeyAndNothingElseIsLeft) {
  fs::path root = fs::temp_directory_path() / ("mirvak-fsblob-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto store = BlobStore::open_files(root, blob_runtime().blocking_pool());
  ASSERT_TRUE(run_blob(store->ensure_bucket()));
  auto id = run_blob(store->put("abc"));
  ASSERT_TRUE(id);
  fs::path file = root / "blobs" / "ba" / id->hex();
  ASSERT_TRUE(fs::is_regular_file(file));
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file remains

  // A directory that cannot be created: the write fails and says so.
  fs::remove_all(root / "blobs" / "e3");
  std::ofstream(root / "blobs" / "e3") << "a file where a directory belongs";
  auto put = run_blob(store->put(""));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), StoreError::blob("dispatch failure"));
  fs::remove_all(root);

  std::ofstream(root) << "not a directory";
  auto ensure = run_blob(BlobStore::open_files(root, blob_runtime().blocking_pool())->ensure_bucket());
  ASSERT_FALSE(ensure);
  EXPECT_TRUE(ensure.error().text().starts_with("unhandled error (")) << ensure.error().text();
  fs::remove_all(root);
}

TEST(SigV4, MatchesPublishedExample) {
  // GET Object example of the S3 documentation.
  SigV4Request r{"GET", "/test.txt", "",
                 {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"Range", "bytes=0-9"},
                  {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                  {"x-amz-date", "20130524T000000Z"}},
                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  EXPECT_EQ(sigv4_authorization(r, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"},
                                "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(aws_uri_encode("a b/~Z"), "a%20b%2F~Z");
}

}  // namespace
}  // namespace mirvak::store

namespace mirvak::store {
namespace {

TEST(BlobStoreFromEnv, EndpointChoosesTheBackend) {
  for (const char* v : {"MIRVAK_S3_ENDPOINT", "MIRVAK_S3_REGION", "MIRVAK_S3_BUCKET",
                        "MIRVAK_S3_ACCESS_KEY", "MIRVAK_S3_SECRET_KEY"})
    ::unsetenv(v);
  fs::path data = fs::temp_directory_path() / ("mirvak-fromenv-" + std::to_string(::getpid()));
  fs::remove_all(data);
  auto files = BlobStore::from_env(data, blob_runtime().blocking_pool());
  ASSERT_TRUE(run_blob(files->ensure_bucket()));
  auto id = run_blob(files->put("on disk"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(fs::is_regular_file(data / id->object_key()));

  auto& m = moto();
  ::setenv("MIRVAK_S3_ENDPOINT", m.endpoint.c_str(), 1);
  ::setenv("MIRVAK_S3_BUCKET", "from-env", 1);
  ::setenv("MIRVAK_S3_ACCESS_KEY", m.access_key.c_str(), 1);
  ::setenv("MIRVAK_S3_SECRET_KEY", m.secret_key.c_str(), 1);
  auto s3 = BlobStore::from_env(data, blob_runtime().blocking_pool());
  for (const char* v : {"MIRVAK_S3_ENDPOINT", "MIRVAK_S3_BUCKET", "MIRVAK_S3_ACCESS_KEY",
                        "MIRVAK_S3_SECRET_KEY"})
    ::unsetenv(v);
  ASSERT_TRUE(run_blob(s3->ensure_bucket()));
  auto remote = run_blob(s3->put("in the bucket"));
  ASSERT_TRUE(remote);
  EXPECT_FALSE(fs::exists(data / remote->object_key()));
  EXPECT_EQ(run_blob(s3->get(*remote)).value(), "in the bucket");
  fs::remove_all(data);
}

}  // namespace
}  // namespace mirvak::store
