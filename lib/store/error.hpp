// StoreError: the one error type of every mail-store operation.
//
// Six kinds, each with its own display text (to_string). Policy is the only
// kind that says whether a refusal is permanent; its text is often a whole
// protocol reply line that front ends pass on verbatim.
#pragma once

#include <cstdint>
#include <string>

#include "kv/error.hpp"

namespace mirvak::store {

class StoreError {
 public:
  enum class Kind { Fdb, Blob, Corruption, TooLarge, Policy, Invalid };

  static StoreError fdb(std::string text) { return StoreError(Kind::Fdb, std::move(text)); }
  static StoreError blob(std::string text) { return StoreError(Kind::Blob, std::move(text)); }
  // Blob: the object store's disk is full (or the quota of its file system
  // reached); the same request may succeed later.
  static StoreError blob_no_space(std::string text) {
    StoreError e(Kind::Blob, std::move(text));
    e.unavailable_ = true;
    return e;
  }
  static StoreError corruption(std::string text) {
    return StoreError(Kind::Corruption, std::move(text));
  }
  static StoreError too_large(std::uint64_t size, std::uint64_t max) {
    StoreError e(Kind::TooLarge, {});
    e.size_ = size;
    e.max_ = max;
    return e;
  }
  static StoreError policy(bool permanent, std::string text) {
    StoreError e(Kind::Policy, std::move(text));
    e.permanent_ = permanent;
    return e;
  }
  static StoreError invalid(std::string text) { return StoreError(Kind::Invalid, std::move(text)); }

  // A kv failure that the retry loop did not resolve: Fdb with the kv
  // error's display text. Implicit, so kv results pass through MIRVAK_TRY.
  StoreError(const kv::Error& e)  // NOLINT
      : StoreError(Kind::Fdb, e.message()) {
    unavailable_ = e.code() == kv::Code::store_unavailable;
  }
  // Fdb: the store takes no writes for now (a full disk); nothing was
  // written and the same request may succeed later.
  static StoreError unavailable(std::string text) {
    StoreError e(Kind::Fdb, std::move(text));
    e.unavailable_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  // The text carried by every kind but TooLarge (empty there).
  const std::string& text() const { return text_; }
  std::uint64_t size() const { return size_; }  // TooLarge only
  std::uint64_t max() const { return max_; }    // TooLarge only
  bool permanent() const { return permanent_; }  // Policy only
  // The store refuses writes for now, or a body did not fit on a full disk
  // (unavailable(), blob_no_space()): a temporary condition.
  bool unavailable() const { return unavailable_; }

  // "fdb: ...", "blob: ...", "corruption detected: ...", "object too large: N bytes
  // exceeds the M-byte limit", the policy text alone, "invalid argument: ...".
  std::string to_string() const;
  // Names the kind and its fields, e.g. Policy { permanent: false, text: "..." }.
  std::string debug() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
  bool permanent_ = false;
  bool unavailable_ = false;
};

}  // namespace mirvak::store
