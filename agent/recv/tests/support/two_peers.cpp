#include "agent/recv/tests/support/two_peers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <random>
#include <sstream>

#include "agent/base/sas_gate.hpp"
#include "agent/base/session_link.hpp"
#include "agent/recv/receiver_session.hpp"
#include "runtime/timer.hpp"
#include "agent/send/host_send.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/sender_session.hpp"
#include "agent/sink/sink.hpp"
#include "runtime/select.hpp"

namespace nilvo::agent::test {

namespace asio = boost::asio;

const char* link_kind_name(LinkKind k) {
  switch (k) {
    case LinkKind::Https: return "https";
    case LinkKind::Quic: return "quic";
    case LinkKind::Bonded: return "bonded";
  }
  return "?";
}

std::expected<testkit::LinkPair, std::string> make_pair(runtime::Runtime& rt, LinkKind kind) {
  switch (kind) {
    case LinkKind::Https: return testkit::make_https_link_pair(rt);
    case LinkKind::Quic: return testkit::make_quic_link_pair(rt);
    case LinkKind::Bonded: return testkit::make_bonded_link_pair(rt);
  }
  return std::unexpected(std::string("unknown kind"));
}

namespace {

asio::awaitable<bool> accept_sas(SasPrompt) { co_return true; }

asio::awaitable<void> forward_update(runtime::Sender<SessionUpdate> tx, SessionUpdate u) {
  auto sent = co_await tx.send(std::move(u));
  (void)sent;
}

SessionLink session_for(const transport::LinkPtr& link) {
  SessionLink session;
  session.link = link;
  session.role = 0;
  session.sas = "12345678";
  session.peer_fingerprint = std::string(64, 'a');
  return session;
}

asio::awaitable<std::expected<SessionLink, std::string>> connect_to(SessionLink s, std::string) { co_return s; }

asio::awaitable<std::expected<void, std::string>> fanout_sender(HostSendInputs in) {
  co_await host_send(std::move(in));
  co_return std::expected<void, std::string>{};
}

// One receiving side and what its front end saw.
struct Receiving {
  runtime::Task<std::expected<void, std::string>> task;
  runtime::Sender<std::vector<std::uint64_t>> requests;
  runtime::Sender<PauseRequest> pauses;
  runtime::Receiver<SessionUpdate> updates;
  TransferOutcome out;
};

// The setup travels behind a shared pointer: GCC 12 has crashed destroying a by-value copy of
// it in this coroutine's frame.
asio::awaitable<std::vector<TransferOutcome>> drive(std::vector<testkit::LinkPair*> pairs,
                                                    std::shared_ptr<const TransferSetup> setup_ptr, bool fanout) {
  const TransferSetup& setup = *setup_ptr;
  auto ex = co_await asio::this_coro::executor;
  std::vector<TransferOutcome> outs(pairs.size());
  auto host = new_host_state();
  auto built = build_catalog(*host, setup.source.string());
  if (!built) {
    for (auto& o : outs) o.receiver = o.sender = std::unexpected("build_catalog: " + built.error());
    co_return outs;
  }
  hash_files(host, built->jobs);
  if (setup.after_hash) setup.after_hash();
  std::size_t files = catalog_snapshot(*host).size();

  std::vector<runtime::Task<std::expected<void, std::string>>> senders;
  auto [reg_tx, reg_rx] = runtime::unbounded_channel<FanoutRegistration>();
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    auto session = session_for(pairs[k]->dialer);
    if (fanout) {
      HostSendInputs hin;
      hin.room_code = "ROOM" + std::to_string(k);
      hin.connect = [session](std::string code) { return connect_to(session, std::move(code)); };
      hin.registrations = reg_tx;
      hin.host = host;
      senders.push_back(runtime::spawn(ex, fanout_sender(std::move(hin))));
    } else {
      senders.push_back(runtime::spawn(ex, run_sender("ROOMCODE", session, host, make_transfer_progress(), setup.sender_options)));
    }
  }
  reg_tx.reset();

  std::vector<Receiving> rs(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    auto [req_tx, req_rx] = runtime::channel<std::vector<std::uint64_t>>(kSessionRequestCapacity);
    auto [pause_tx, pause_rx] = runtime::channel<PauseRequest>(kPauseRequestCapacity);
    auto [upd_tx, upd_rx] = runtime::unbounded_channel<SessionUpdate>();
    auto hooks = std::make_shared<ReceiverHooks>();
    hooks->executor = ex;
    hooks->transfer_id = "t";
    hooks->apply = [tx = upd_tx](SessionUpdate u) { return forward_update(tx, std::move(u)); };
    rs[k].requests = std::move(req_tx);
    rs[k].pauses = std::move(pause_tx);
    rs[k].updates = std::move(upd_rx);
    rs[k].out.receiver_progress = make_transfer_progress();
    if (setup.observers) hooks->observers = setup.observers(rs[k].out.receiver_progress);
    auto dest = pairs.size() == 1 ? setup.destination : setup.destination / ("r" + std::to_string(k));
    std::filesystem::create_directories(dest);
    ReceiverSessionInputs rin{FolderSink::make(dest), pairs[k]->listener, hooks, std::move(req_rx),
                              std::move(pause_rx), rs[k].out.receiver_progress, setup.use_cv_layer, nullptr};
    rs[k].task = runtime::spawn(ex, run_receiver_session(std::move(rin)));
    std::vector<std::uint64_t> all;
    for (std::uint64_t i = 0; i < files; ++i) all.push_back(i);
    auto queued = co_await rs[k].requests.send(std::move(all));
    (void)queued;
  }

  auto deadline = std::chrono::steady_clock::now() + setup.limit;
  for (;;) {
    bool waiting_any = false;
    for (auto& r : rs) {
      while (auto u = r.updates.try_recv()) {
        if (u->state == "fileReady") {
          r.out.ready.push_back(u->file_name);
          r.out.ready_bytes.push_back(u->bytes);
        }
      }
      if (r.out.ready.size() < files && !r.task.is_finished()) waiting_any = true;
    }
    if (!waiting_any || std::chrono::steady_clock::now() >= deadline) break;
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::size_t k = 0; k < rs.size(); ++k) {
    rs[k].requests.reset();  // the front end lets go: the receiver says bye
    auto closing = runtime::sleep_for(std::chrono::seconds(10));
    auto rj = rs[k].task.join();
    auto rw = runtime::select(runtime::on_await(std::move(rj)), runtime::on_await(std::move(closing)));
    auto rr = co_await std::move(rw);
    outs[k] = std::move(rs[k].out);
    if (rr.index() == 0) {
      auto j = std::get<0>(std::move(rr));
      outs[k].receiver = j ? std::move(*j) : std::unexpected(std::string("receiver task aborted"));
    } else {
      rs[k].task.abort();
      outs[k].receiver = std::unexpected(std::string("receiver did not end"));
    }
  }
  for (std::size_t k = 0; k < senders.size(); ++k) {
    auto closing = runtime::sleep_for(std::chrono::seconds(10));
    auto sj = senders[k].join();
    auto sw = runtime::select(runtime::on_await(std::move(sj)), runtime::on_await(std::move(closing)));
    auto sr = co_await std::move(sw);
    if (sr.index() == 0) {
      auto j = std::get<0>(std::move(sr));
      outs[k].sender = j ? std::move(*j) : std::unexpected(std::string("sender task aborted"));
    } else {
      senders[k].abort();
      outs[k].sender = std::unexpected(std::string("sender did not end"));
    }
  }
  co_return outs;
}

}  // namespace

TransferOutcome run_transfer(runtime::Runtime& rt, testkit::LinkPair& pair, const TransferSetup& setup) {
  set_sas_confirm_handler(accept_sas);
  auto shared = std::make_shared<const TransferSetup>(setup);
  return std::move(rt.block_on(drive({&pair}, std::move(shared), false)).front());
}

std::vector<TransferOutcome> run_fanout(runtime::Runtime& rt, std::vector<testkit::LinkPair*> pairs,
                                        const TransferSetup& setup) {
  set_sas_confirm_handler(accept_sas);
  auto shared = std::make_shared<const TransferSetup>(setup);
  return rt.block_on(drive(std::move(pairs), std::move(shared), true));
}

namespace {

struct ScratchRoot {
  std::filesystem::path path;
  ScratchRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "nilvo-recv-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::filesystem::path fresh_dir(const std::string& name) {
  static ScratchRoot root;
  auto dir = root.path / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void write_file(const std::filesystem::path& p, std::uint64_t size, int pattern) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (pattern == 3) {  // sparse: a hole with a few bytes at the end
    f.close();
    std::filesystem::resize_file(p, size);
    if (size > 0) {
      std::fstream g(p, std::ios::in | std::ios::out | std::ios::binary);
      g.seekp(static_cast<std::streamoff>(size - 1));
      g.put('Z');
    }
    return;
  }
  std::mt19937_64 rng(size + static_cast<std::uint64_t>(pattern));
  std::string buf(1 << 20, '\0');
  for (std::uint64_t done = 0; done < size;) {
    auto n = std::min<std::uint64_t>(buf.size(), size - done);
    for (std::uint64_t i = 0; i < n; ++i) {
      switch (pattern) {
        case 0: buf[i] = static_cast<char>(rng()); break;                        // incompressible
        case 1: buf[i] = "the quick brown fox "[(done + i) % 20]; break;          // compressible
        default: buf[i] = 'A'; break;                                           // every byte equal
      }
    }
    f.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace nilvo::agent::test
