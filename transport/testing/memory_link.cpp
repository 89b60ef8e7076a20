#include "transport/testing/memory_link.hpp"

#include "runtime/watch.hpp"

#include <algorithm>
#include <cstring>

namespace nilvo::transport::testing {

namespace {

using Chunk = std::vector<std::uint8_t>;

class PipeWriter final : public LinkWriter {
 public:
  explicit PipeWriter(runtime::Sender<Chunk> tx) : tx_(std::move(tx)) {}

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (!tx_) co_return std::unexpected(IoError::other("stream finished"));
    if (buf.empty()) co_return 0;  // an empty chunk would read as the end of the stream
    auto sent = co_await tx_->send(Chunk(buf.begin(), buf.end()));
    if (!sent) co_return std::unexpected(IoError::other("stream reset by peer"));
    co_return buf.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await finish(); }
  asio::awaitable<IoResult<void>> finish() override {
    tx_.reset();  // the last sender: the reader sees the end after the buffered bytes
    co_return IoResult<void>{};
  }

 private:
  std::optional<runtime::Sender<Chunk>> tx_;
};

class PipeReader final : public LinkReader {
 public:
  explicit PipeReader(runtime::Receiver<Chunk> rx) : rx_(std::move(rx)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    if (offset_ == pending_.size()) {
      auto next = co_await rx_.recv();
      if (!next) co_return 0;
      pending_ = std::move(*next);
      offset_ = 0;
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - offset_);
    std::memcpy(buf.data(), pending_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  runtime::Receiver<Chunk> rx_;
  Chunk pending_;
  std::size_t offset_ = 0;
};

std::string closed_text() { return "link closed"; }

}  // namespace

std::pair<LinkWriterPtr, LinkReaderPtr> memory_pipe(std::size_t depth) {
  auto [tx, rx] = runtime::channel<Chunk>(depth);
  return {std::make_unique<PipeWriter>(std::move(tx)), std::make_unique<PipeReader>(std::move(rx))};
}

namespace detail {

// What both sides share: each side's accept queues (fed by the other side) and the close.
struct MemoryLinkShared {
  MemoryLinkShared() {
    for (int s = 0; s < 2; ++s) {
      auto [btx, brx] = runtime::unbounded_channel<BiStream>();
      bi_tx[s] = std::move(btx);
      bi_rx[s] = std::move(brx);
      auto [utx, urx] = runtime::unbounded_channel<LinkReaderPtr>();
      uni_tx[s] = std::move(utx);
      uni_rx[s] = std::move(urx);
    }
  }

  std::mutex mutex;
  bool closed = false;
  std::optional<runtime::Sender<BiStream>> bi_tx[2];  // into side s's accept_bi
  runtime::Receiver<BiStream> bi_rx[2];
  std::optional<runtime::Sender<LinkReaderPtr>> uni_tx[2];
  runtime::Receiver<LinkReaderPtr> uni_rx[2];
  runtime::WatchSender<bool> closed_tx = runtime::watch<bool>(false).first;
  runtime::WatchReceiver<bool> closed_rx = closed_tx.subscribe();

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
  // Closes both sides once; later calls do nothing.
  void close() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    for (int s = 0; s < 2; ++s) {
      bi_tx[s].reset();
      uni_tx[s].reset();
    }
    closed_tx.send(true);
  }
};

}  // namespace detail

MemoryLink::MemoryLink(std::shared_ptr<detail::MemoryLinkShared> shared, int side, MemoryLinkOptions options)
    : shared_(std::move(shared)), side_(side), options_(std::move(options)) {}

MemoryLink::~MemoryLink() = default;

asio::awaitable<LinkResult<BiStream>> MemoryLink::open_bi() {
  auto [out_w, out_r] = memory_pipe();
  auto [in_w, in_r] = memory_pipe();
  {
    std::lock_guard lock(shared_->mutex);
    auto& tx = shared_->bi_tx[1 - side_];
    if (shared_->closed || !tx || !tx->try_send(BiStream{std::move(in_w), std::move(out_r)})) {
      co_return std::unexpected(closed_text());
    }
  }
  co_return BiStream{std::move(out_w), std::move(in_r)};
}

asio::awaitable<LinkResult<BiStream>> MemoryLink::accept_bi() {
  if (shared_->is_closed()) co_return std::unexpected(closed_text());
  auto next = co_await shared_->bi_rx[side_].recv();
  if (!next || shared_->is_closed()) co_return std::unexpected(closed_text());
  co_return std::move(*next);
}

asio::awaitable<LinkResult<LinkWriterPtr>> MemoryLink::open_uni() {
  auto [w, r] = memory_pipe();
  {
    std::lock_guard lock(shared_->mutex);
    auto& tx = shared_->uni_tx[1 - side_];
    if (shared_->closed || !tx || !tx->try_send(std::move(r))) co_return std::unexpected(closed_text());
  }
  co_return std::move(w);
}

asio::awaitable<LinkResult<LinkReaderPtr>> MemoryLink::accept_uni() {
  if (shared_->is_closed()) co_return std::unexpected(closed_text());
  auto next = co_await shared_->uni_rx[side_].recv();
  if (!next || shared_->is_closed()) co_return std::unexpected(closed_text());
  co_return std::move(*next);
}

asio::awaitable<void> MemoryLink::closed() {
  auto rx = shared_->closed_rx;
  while (!rx.borrow()) {
    if (!co_await rx.changed()) co_return;
  }
}

void MemoryLink::close(std::uint32_t code, std::span<const std::uint8_t> reason) {
  {
    std::lock_guard lock(mutex_);
    closes_.push_back(Close{code, std::string(reason.begin(), reason.end())});
  }
  shared_->close();
}

std::optional<std::string> MemoryLink::peer_fingerprint() const { return options_.peer_fingerprint; }

LinkResult<SasMaterial> MemoryLink::sas_keying_material() const {
  if (!options_.sas_material) return std::unexpected(std::string("export keying material failed"));
  return *options_.sas_material;
}

std::vector<SubflowEntry> MemoryLink::subflow_list() const { return options_.subflows; }

std::size_t MemoryLink::lane_count() const { return options_.lanes; }

void MemoryLink::start_background_tasks(std::size_t count) {
  std::lock_guard lock(mutex_);
  background_ = count;
}

asio::awaitable<LinkResult<SlottedBiStream>> MemoryLink::open_bi_inner() {
  auto bi = co_await open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return SlottedBiStream{std::move(bi->writer), std::move(bi->reader), 0};
}

asio::awaitable<LinkResult<SlottedBiStream>> MemoryLink::open_bi_on(std::size_t slot) {
  auto bi = co_await open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return SlottedBiStream{std::move(bi->writer), std::move(bi->reader), slot};
}

std::vector<MemoryLink::Close> MemoryLink::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::size_t MemoryLink::background_tasks() const {
  std::lock_guard lock(mutex_);
  return background_;
}

bool MemoryLink::is_closed() const { return shared_->is_closed(); }

std::pair<MemoryLinkPtr, MemoryLinkPtr> memory_link_pair(MemoryLinkOptions first, MemoryLinkOptions second) {
  auto shared = std::make_shared<detail::MemoryLinkShared>();
  return {std::make_shared<MemoryLink>(shared, 0, std::move(first)),
          std::make_shared<MemoryLink>(shared, 1, std::move(second))};
}

}  // namespace nilvo::transport::testing
