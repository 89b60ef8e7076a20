#include "agent/session/tests/support/netns_peers.hpp"

#include "net/http_server.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/rendezvous/relay_tcp.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"
#include "tests/testkit/netns.hpp"
#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <stdexcept>

namespace nilvo::agent::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint64_t kChunkIndex = 7;
constexpr std::string_view kHello = R"({"hello":1})";

std::unique_ptr<NetnsHub> NetnsHub::start(const std::string& ns, const std::string& host) {
  auto made = testkit::in_netns(ns, [&] { return std::make_unique<NetnsHub>(host); });
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

NetnsHub::NetnsHub(const std::string& host) : rt_(runtime::Runtime::Options{2}), host_(host) {
  auto built = signal_server::hub_router(signal_server::testing::TestHub::test_config(), {},
                                         rt_.context().get_executor());
  if (!built) throw std::runtime_error(built.error());
  router_ = std::move(*built);
  const auto addr = asio::ip::make_address(host);
  tcp::acceptor hub(rt_.context(), tcp::endpoint(addr, 0));
  port_ = hub.local_endpoint().port();
  rt_.spawn_detached(net::serve_http(std::move(hub), router_.router, signal_server::hub_server_options()));
  tcp::acceptor relay(rt_.context(), tcp::endpoint(addr, 0));
  relay_port_ = relay.local_endpoint().port();
  // The relay's rate is read on this thread: a test may change the environment while the hub's
  // threads run, and a read of the environment on another thread meanwhile can crash.
  signal_server::RelayTcpLimits limits;
  limits.rate = signal_server::relay_tcp_rate();
  rt_.spawn_detached(signal_server::relay_tcp_accept(std::move(relay), limits));
  rt_.start();
}

NetnsHub::~NetnsHub() {
  rt_.stop();
  rt_.join();
}

std::string NetnsHub::url() const { return "ws://" + host_ + ":" + std::to_string(port_) + "/ws"; }
std::string NetnsHub::relay_addr() const { return host_ + ":" + std::to_string(relay_port_); }

std::unique_ptr<runtime::Runtime> runtime_in(const std::string& ns) {
  auto made = testkit::in_netns(ns, [] {
    auto rt = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{2});
    rt->start();
    return rt;
  });
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

namespace {

std::vector<std::uint8_t> chunk_payload() {
  std::vector<std::uint8_t> p(kChunkBytes);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return p;
}

Exchanged failed(std::string why) {
  Exchanged e;
  e.error = std::move(why);
  return e;
}

}  // namespace

asio::awaitable<Exchanged> send_side_exchange(transport::LinkPtr link) {
  Exchanged out;
  auto ctrl = co_await link->open_bi();
  if (!ctrl) co_return failed("open control: " + ctrl.error());
  const std::vector<std::uint8_t> hello(kHello.begin(), kHello.end());
  if (auto ok = co_await transport::write_ctrl_frame(*ctrl->writer, 1, hello); !ok)
    co_return failed("control frame: " + ok.error().text);
  (void)co_await ctrl->writer->flush();
  auto data = co_await link->open_uni();
  if (!data) co_return failed("open chunk stream: " + data.error());
  transport::ChunkValue value{};
  value.fill(0x5a);
  const auto payload = chunk_payload();
  if (auto ok = co_await transport::write_chunk_frame(**data, kChunkIndex, value, payload); !ok)
    co_return failed("chunk frame: " + ok.error().text);
  if (auto ok = co_await (*data)->finish(); !ok) co_return failed("finish: " + ok.error().text);
  auto reply = co_await transport::read_ctrl_frame(*ctrl->reader);
  if (!reply) co_return failed("reply: " + reply.error().text);
  out.reply.assign(reply->body.begin(), reply->body.end());
  co_return out;
}

asio::awaitable<Exchanged> receive_side_exchange(transport::LinkPtr link) {
  Exchanged out;
  auto ctrl = co_await link->accept_bi();
  if (!ctrl) co_return failed("accept control: " + ctrl.error());
  auto hello = co_await transport::read_ctrl_frame(*ctrl->reader);
  if (!hello) co_return failed("control frame: " + hello.error().text);
  out.control.assign(hello->body.begin(), hello->body.end());
  auto data = co_await link->accept_uni();
  if (!data) co_return failed("accept chunk stream: " + data.error());
  auto chunk = co_await transport::read_chunk_frame(**data, transport::ChunkLayout::Plain, 1 << 20);
  if (!chunk) co_return failed("chunk frame: " + chunk.error().text);
  out.chunk = std::move(chunk->payload);
  out.chunk_index = chunk->index;
  const std::vector<std::uint8_t> ok_body{'o', 'k'};
  if (auto ok = co_await transport::write_ctrl_frame(*ctrl->writer, 2, ok_body); !ok)
    co_return failed("reply: " + ok.error().text);
  (void)co_await ctrl->writer->flush();
  co_return out;
}

void expect_exchange(runtime::Runtime& sender_rt, const SessionLink& sender,
                     runtime::Runtime& receiver_rt, const SessionLink& receiver) {
  auto at_receiver = std::async(std::launch::async, [&] {
    return receiver_rt.block_on(receive_side_exchange(receiver.link));
  });
  const Exchanged at_sender = sender_rt.block_on(send_side_exchange(sender.link));
  const Exchanged got = at_receiver.get();
  EXPECT_EQ(at_sender.error, "");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.control, kHello);
  EXPECT_EQ(got.chunk_index, kChunkIndex);
  EXPECT_EQ(got.chunk, chunk_payload());
  EXPECT_EQ(at_sender.reply, "ok");
}

}  // namespace nilvo::agent::testing
