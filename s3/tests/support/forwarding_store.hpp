#pragma once
// A store that hands every call to another one: the base of the tests' stores that change one
// or two of its calls (a read that takes time, a listing in pages) and leave the rest as they are.

#include <memory>
#include <utility>

#include "s3/store.hpp"

namespace nilvo::s3::testing {

class ForwardingStore : public ObjectStore {
 public:
  explicit ForwardingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  BackendKind kind() const override { return inner_->kind(); }
  std::expected<void, std::string> check() const override { return inner_->check(); }
  std::expected<ObjectInfo, std::string> head(const std::string& key) const override { return inner_->head(key); }
  std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<ByteRange> range,
                                                 const ChunkSink& sink) const override {
    return inner_->read(key, range, sink);
  }
  std::expected<void, std::string> put(const std::string& key, std::string body) const override {
    return inner_->put(key, std::move(body));
  }
  std::expected<std::unique_ptr<MultipartWrite>, std::string> start_multipart(const std::string& key,
                                                                             std::uint64_t size) const override {
    return inner_->start_multipart(key, size);
  }
  std::expected<ListPage, std::string> list(const std::string& prefix, const std::string& delimiter) const override {
    return inner_->list(prefix, delimiter);
  }
  std::expected<void, std::string> remove(const std::string& key) const override { return inner_->remove(key); }
  std::expected<void, std::string> copy(const std::string& from, const std::string& to) const override {
    return inner_->copy(from, to);
  }

 protected:
  std::shared_ptr<ObjectStore> inner_;
};

}  // namespace nilvo::s3::testing
