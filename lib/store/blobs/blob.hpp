// Content-addressed blobs: identity, object-store settings and the BlobStore
// interface with its two backends (S3-compatible object store; files under the
// data directory when no object store is configured).
//
// A BlobId is the SHA-256 digest of exactly the stored bytes, so a name always
// means the same content and every reader can prove what it got back. Objects
// are named "blobs/" + first two hex digits + "/" + all 64 hex digits.
#pragma once

#include "store/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {
class Sha256;
}

namespace mirvak::net {
class BlockingPool;
}

namespace mirvak::store {

class BlobId {
 public:
  static constexpr std::size_t kSize = 32;

  BlobId() = default;  // 32 zero bytes

  // SHA-256 of the whole byte string (any length, zero included).
  static BlobId for_bytes(std::string_view bytes);
  // Exactly 32 raw bytes (the form inside keys and metadata values).
  static std::optional<BlobId> from_raw(std::string_view raw);
  // Exactly 64 hexadecimal digits, either letter case.
  static std::optional<BlobId> from_hex(std::string_view hex);

  // The 32 raw bytes, in digest order.
  std::string_view raw() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // The same bytes as a fixed-size span (the form key builders take).
  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string hex() const;
  // "blobs/<first two hex digits>/<64 hex digits>": 73 characters.
  std::string object_key() const;

  friend auto operator<=>(const BlobId&, const BlobId&) = default;
  friend bool operator==(const BlobId&, const BlobId&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// BlobId::for_bytes, on a pool thread for bodies large enough that hashing
// them would hold a runtime thread noticeably. `bytes` must stay valid until
// the call completes.
boost::asio::awaitable<BlobId> digest_blob(std::string_view bytes);
// digest.update(bytes), on the same pool for large ones. Both must stay
// valid until the call completes.
boost::asio::awaitable<void> digest_update(core::Sha256& digest, std::string_view bytes);

// Whether `bytes`, read from the database under the name `id`, are the
// bytes of that name. The first read of a name in this process takes their
// SHA-256 (on the digest pool when large, as digest_blob); a body that
// matches is remembered by a fingerprint (its length and four CRC-32C
// lanes: some twenty times cheaper than the digest), and a later read that
// gives the same fingerprint is taken as the same bytes. Anything else
// (other bytes under the name, a name not remembered, pushed out) takes the
// digest again. What changes stored bytes without a write (the disk, a
// file copied in) is caught by the database's own checksum of every block
// it reads from a file; a write under the name of other bytes changes the
// fingerprint. Safe from any thread; bounded memory (a fixed table).
// Without `remember`, a body that passes its digest is not remembered (one
// that is still counts).
boost::asio::awaitable<bool> stored_bytes_match(std::string_view bytes, const BlobId& id, bool remember = true);

// The fingerprint stored_bytes_match keeps: four CRC-32C lanes over the
// 8-byte words of `bytes` in turn (then the tail), and the length.
struct BytesFingerprint {
  std::uint64_t size = 0;
  std::array<std::uint32_t, 4> lanes{};
  friend bool operator==(const BytesFingerprint&, const BytesFingerprint&) = default;
};
BytesFingerprint fingerprint_of(std::string_view bytes);
// Forgets every name remembered by stored_bytes_match (tests).
void forget_verified_bytes();

// The SHA-256 of each piece of a body, taken where the body was whole (at
// upload), so that a reader can check the pieces on their own, several at
// once, instead of the whole body in one pass. Every piece but the last is
// piece_size octets long; a body of `size` octets has
// ceil(size / piece_size) pieces (none when it is empty).
struct BlobPieces {
  std::uint64_t size = 0;
  std::uint64_t piece_size = 0;
  std::vector<BlobId> digests;

  // Whether the fields agree: piece_size > 0 and one digest per piece.
  bool consistent() const;
  friend bool operator==(const BlobPieces&, const BlobPieces&) = default;
};

// The piece size of a body of `size` octets: 256 KiB, doubled until the
// body has at most 128 pieces (a 1 MiB body has four, 100 MiB a hundred of
// 1 MiB), so that a small body's first piece is checked soon and a large
// one's table stays small.
std::uint64_t piece_size_for(std::uint64_t size);
// The pieces of `bytes` cut at piece_size_for(bytes.size()).
BlobPieces pieces_of(std::string_view bytes);
// pieces_of on the digest pool, the body's halves on two of its threads for
// large bodies. `bytes` must stay valid until the call completes.
boost::asio::awaitable<BlobPieces> digest_pieces(std::string_view bytes);

// The five settings of the object store. Never printed or logged: there is
// deliberately no text rendering of it.
struct BlobConfig {
  std::string endpoint;    // MIRVAK_S3_ENDPOINT: base URL (scheme, host, port)
  std::string region;      // MIRVAK_S3_REGION: region every request is signed for
  std::string bucket;      // MIRVAK_S3_BUCKET: the one bucket holding every blob
  std::string access_key;  // MIRVAK_S3_ACCESS_KEY
  std::string secret_key;  // MIRVAK_S3_SECRET_KEY

  // Development defaults: "http://127.0.0.1:9000", "us-east-1", "mirvak-blobs".
  // No credential is built into the program: both keys are empty here and come
  // from the environment of the development setup.
  static BlobConfig dev();
  // dev() with every variable that is set to a non-empty, valid UTF-8 value
  // taking its field verbatim (no trimming). Cannot fail.
  static BlobConfig from_env();
};

// One body written piece by piece and stored once it is complete
// (BlobStore::spool), so that a large body never has to be held in memory
// whole. The pieces are kept aside, under no object key, until publish;
// dropping the spool discards them (a published object stays). One caller at
// a time; none of the calls blocks the calling thread.
class BlobSpool {
 public:
  virtual ~BlobSpool() = default;
  // Appends a piece; the caller keeps it alive until the write completes
  // and may reuse its buffer afterwards. After a failure the spool is
  // unusable.
  virtual boost::asio::awaitable<std::expected<void, StoreError>> write(std::string_view piece) = 0;
  // Ends the body and gives its id, BlobId::for_bytes of every piece in
  // order. Stores nothing under it yet. Called once, after the last write.
  virtual boost::asio::awaitable<std::expected<BlobId, StoreError>> finish() = 0;
  // After finish: stores the body under its id with put's guarantees. May be
  // called again (the object was deleted after the first publish).
  virtual boost::asio::awaitable<std::expected<void, StoreError>> publish() = 0;
};

// A range of an open file: a piece of a body that a writer may hand to the
// socket itself (sendfile) instead of reading it. The descriptor belongs to
// the reader that gave it and stays open while the reader lives.
struct BlobFileRange {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t length = 0;  // 0: the body has ended
};

// A stored body read piece by piece. From BlobStore::open and
// Store::open_blob it is already checked against its id when it is handed
// out; from BlobStore::stream and Store::stream_blob it is checked as it is
// read (see there).
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // The body's length in octets.
  virtual std::uint64_t size() const = 0;
  // The next piece (about a megabyte at most); empty once the body has ended.
  virtual boost::asio::awaitable<std::expected<std::string, StoreError>> next() = 0;
  // The most the pieces next gives from now on should hold (at least 1): a
  // sender that paces a body by what its client takes (core::stream_paced)
  // asks for smaller pieces for a slow one. A hint: a reader whose pieces
  // are in memory already, or come whole from elsewhere, may ignore it.
  virtual void limit_pieces(std::size_t most) { (void)most; }
  // Whether next_range may be called in place of next: the body lies in a
  // file of the local file system.
  virtual bool file_ranges() const { return false; }
  // The next piece as a range of that file, with next's checks and errors
  // (the range's bytes were read and checked once when it is handed out);
  // length 0 once the body has ended. Only when file_ranges() is true.
  virtual boost::asio::awaitable<std::expected<BlobFileRange, StoreError>> next_range();
};

// A reader over a body already in memory.
std::unique_ptr<BlobReader> memory_blob_reader(std::string body);

// What one sweep of a backend's spool left-overs did (BlobStore::sweep_spool).
struct SpoolSweepReport {
  std::uint64_t uploads_aborted = 0;  // unfinished multipart uploads aborted
  std::uint64_t objects_deleted = 0;  // finished spool objects (or spool and temporary files) deleted
  std::uint64_t kept = 0;             // left-overs started at or after the cut-off, or of no readable date
  std::uint64_t failed = 0;           // aborts and deletes the object store refused or never answered
  // The listing that failed and ended the sweep early; the counts are what
  // was done before it.
  std::optional<StoreError> error;
};

// The store of blob bodies too large to keep inline in the database.
//
// Contract, for every implementation:
// - put stores the bytes under BlobId::for_bytes(bytes) and gives that id only
//   on success; storing the same content again is harmless.
// - get gives the complete bytes, after checking that they hash to the id;
//   a mismatch is Corruption "blob sha256 <requested id in hex>"; a missing
//   object is Blob "service error".
// - Every other failure is Blob with the text of its class: "failed to
//   construct request", "request has timed out", "dispatch failure",
//   "response error" or "service error".
// - Operations are safe to run concurrently from any thread or task; none
//   blocks the calling thread; none logs.
class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Makes sure the bucket exists. A bucket that exists and belongs to the
  // configured credential is fine; one that belongs to anyone else is a
  // failure ("unhandled error (BucketAlreadyExists)"). Called once at start.
  virtual boost::asio::awaitable<std::expected<void, StoreError>> ensure_bucket() = 0;
  virtual boost::asio::awaitable<std::expected<BlobId, StoreError>> put(std::string bytes) = 0;
  virtual boost::asio::awaitable<std::expected<std::string, StoreError>> get(BlobId id) = 0;
  // Deletes the object of the id (absent objects are not an error). The Blob
  // error's text describes the failure.
  virtual boost::asio::awaitable<std::expected<void, StoreError>> delete_object(BlobId id) = 0;
  // The body of the id to read piece by piece, with get's checks and
  // errors, all made before it is handed out. This default reads it whole
  // with get; the file-system backend checks the file in a first pass and
  // then reads it again from the same open file, and the S3 backend checks
  // the object range by range and then reads the same ranges again (of the
  // same object version, each against the digest it had), so that the body
  // is never held in memory whole.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> open(BlobId id);
  // The body of the id to read piece by piece in one pass, checked as it
  // is read: the digest is taken over every piece, and the last piece is
  // given only once the whole body has matched the id; in its place comes
  // Corruption "blob sha256 <id in hex>" (a body that ends early or grows is
  // refused the same way). A reader therefore never receives a whole body
  // that is not the id's, though it may have received all but its end. A
  // missing object and the other failures are open's, given at once. This
  // default is open (checked before it is handed out); the file-system
  // backend reads the file once, in pieces of 1 MiB, and offers them as
  // ranges of the file as well (BlobReader::file_ranges): then the check
  // runs ahead on the blocking pool and a range is given as soon as the
  // check has read and hashed it, so that only the last piece waits for the
  // digest.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> stream(BlobId id);
  // stream's reader for a body whose piece digests are known (`pieces`,
  // taken from the same bytes as the id, so that pieces which all match are
  // the id's body): each piece is checked against its own digest and given
  // once it matched, so that no piece waits for the digest of the whole
  // body; a piece that does not match (or a body that ends early or grows)
  // ends the body there with Corruption "blob sha256 <id in hex>". The
  // reader's size is pieces.size. This default is stream(id), which checks
  // the whole body; the file-system backend checks up to four pieces at
  // once on the blocking pool (at most a quarter of its threads), from the
  // moment the reader is made and ahead of it, and offers the checked
  // pieces as ranges of the file (and as bytes read back from them).
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> stream_pieces(
      BlobId id, BlobPieces pieces);
  // A spool for one body. This default keeps the pieces in memory and puts
  // them at publish; the file-system backend keeps them in a file beside the
  // objects and publishes by linking it into place; the S3 backend sends a
  // body of more than one part (8 MiB) as a multipart upload under a spool
  // key of its own, part by part, and publishes by having the object store
  // copy it to the blob's key.
  virtual std::unique_ptr<BlobSpool> spool();
  // Removes what spools of processes that ended mid-body left behind: every
  // spool upload and spool object dated before `before_ms` (milliseconds
  // since the Unix epoch). Never touches a blob's own key, nor anything
  // dated at or after the cut-off (another process may still be writing
  // it), nor anything it cannot date. A refused abort or delete is counted and the sweep goes on; a failed
  // listing ends it (SpoolSweepReport::error). The S3 backend sweeps its
  // multipart uploads and objects under "spool/", dated by the object store
  // and by the time their keys were made (both must be before the cut-off);
  // the file-system backend removes its spool files (root/blobs/.spool-<hex>)
  // and the temporaries of unfinished writes (root/blobs/xx/.<hex>.tmp-<hex>),
  // dated by their modification time; this default has nothing to sweep.
  virtual boost::asio::awaitable<SpoolSweepReport> sweep_spool(std::int64_t before_ms);

  // The S3 client for this configuration. Builds the client only; performs no
  // request and cannot fail.
  static std::shared_ptr<BlobStore> connect(BlobConfig config);
  // Files below root, at root / object key, written atomically (temporary
  // file, fsync, rename, fsync of the directory). The file system is used
  // from the blocking pool only, which must outlive the store. ensure_bucket
  // creates root.
  static std::shared_ptr<BlobStore> open_files(std::filesystem::path root,
                                               net::BlockingPool& pool);
  // MIRVAK_S3_ENDPOINT set and non-empty: connect(BlobConfig::from_env());
  // otherwise open_files(data_dir, pool), whose objects then lie under
  // data_dir/blobs/.
  static std::shared_ptr<BlobStore> from_env(const std::filesystem::path& data_dir,
                                             net::BlockingPool& pool);
};

// The spool sweep of `blobs` at once and then every `interval`, each pass
// for the left-overs older than `grace`; logs what each pass removed, and
// its failures, which end nothing. Runs until its executor stops.
boost::asio::awaitable<void> run_spool_sweep(std::shared_ptr<BlobStore> blobs, std::chrono::seconds grace,
                                             std::chrono::seconds interval);

}  // namespace mirvak::store
