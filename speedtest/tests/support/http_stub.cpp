#include "speedtest/tests/support/http_stub.hpp"

#include "net/http_reply.hpp"
#include "net/http_server.hpp"
#include "runtime/timer.hpp"

namespace nilvo::speedtest::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<net::Reply> answer_after(HttpStub::Answer a) {
  if (a.delay.count() > 0) {
    auto waiting = runtime::sleep_for(a.delay);
    co_await std::move(waiting);
  }
  co_return net::Reply(net::text_reply(a.status, a.body));
}

}  // namespace

HttpStub::HttpStub(const std::vector<std::string>& paths) : rt_(runtime::Runtime::Options{2}) {
  auto router = std::make_shared<net::Router>();
  for (const auto& path : paths) {
    router->route(http::verb::get, path, [table = table_, path](net::RequestContext& ctx) {
      Answer a;
      a.status = http::status::not_found;
      {
        std::lock_guard lock(table->mutex);
        ++table->counts[path];
        table->seen[path] = Seen{std::string(ctx.request.target()),
                                 std::string(ctx.request[http::field::authorization])};
        if (auto it = table->answers.find(path); it != table->answers.end()) a = it->second;
      }
      return answer_after(std::move(a));
    });
  }
  asio::ip::tcp::acceptor acceptor(rt_.context(), {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  rt_.spawn_detached(net::serve_http(std::move(acceptor), router));
  rt_.start();
}

HttpStub::~HttpStub() {
  rt_.stop();
  rt_.join();
}

void HttpStub::set(const std::string& path, Answer answer) {
  std::lock_guard lock(table_->mutex);
  table_->answers[path] = std::move(answer);
}

unsigned HttpStub::requests(const std::string& path) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->counts.find(path);
  return it == table_->counts.end() ? 0 : it->second;
}

HttpStub::Seen HttpStub::last_request(const std::string& path) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->seen.find(path);
  return it == table_->seen.end() ? Seen{} : it->second;
}

}  // namespace nilvo::speedtest::testing
