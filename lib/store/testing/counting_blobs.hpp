// Test helper: an object store that passes every request on to another and
// counts the puts, gets and deletes that reach it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "store/blobs/blob.hpp"

namespace mirvak::store::testing {

class CountingBlobs final : public BlobStore {
 public:
  explicit CountingBlobs(std::shared_ptr<BlobStore> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::expected<void, StoreError>> ensure_bucket() override { return inner_->ensure_bucket(); }
  boost::asio::awaitable<std::expected<BlobId, StoreError>> put(std::string bytes) override {
    ++puts;
    return inner_->put(std::move(bytes));
  }
  boost::asio::awaitable<std::expected<std::string, StoreError>> get(BlobId id) override {
    ++gets;
    return inner_->get(id);
  }
  boost::asio::awaitable<std::expected<void, StoreError>> delete_object(BlobId id) override {
    ++deletes;
    return inner_->delete_object(id);
  }
  std::atomic<int> puts{0}, gets{0}, deletes{0};

 private:
  std::shared_ptr<BlobStore> inner_;
};

}  // namespace mirvak::store::testing
