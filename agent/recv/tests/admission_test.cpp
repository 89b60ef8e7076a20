// Hello admission, its parsers, the cv-layer check and the front-end hook records.
#include "transport/testing/memory_link.hpp"

#include <gtest/gtest.h>

#include "agent/recv/cv_layer_check.hpp"
#include "agent/recv/hello_admission.hpp"
#include "agent/recv/receiver_hooks.hpp"
#include "core/blake3_tree.hpp"
#include "runtime/runtime.hpp"
#include "signal/cells.hpp"

namespace nilvo::agent {
namespace {

namespace ip = boost::asio::ip;

// A link whose only trait that matters here is whether it has a QUIC connection (never
// dereferenced: admission only asks whether there is one).
transport::LinkPtr fake_link(bool quic) {
  static int token = 0;
  transport::testing::MemoryLinkOptions options;
  if (quic) {
    options.quic_connection = std::shared_ptr<transport::QuicConnection>(
        reinterpret_cast<transport::QuicConnection*>(&token), [](transport::QuicConnection*) {});
  }
  return transport::testing::memory_link_pair(std::move(options)).first;
}

FileManifest manifest(std::int64_t size, std::int64_t chunk) {
  FileManifest m;
  m.name = "a.bin";
  m.size = size;
  m.chunk_size = chunk;
  m.chunk_count = size == 0 ? 0 : (size + chunk - 1) / chunk;
  m.root_hash.fill(7);
  return m;
}

SeedResolver resolver_to(const char* addr) {
  return [addr](const std::string&, std::uint16_t) -> std::expected<std::vector<ip::address>, std::string> {
    return std::vector<ip::address>{ip::make_address(addr)};
  };
}

class AdmissionTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  TransferProgress progress;
  void TearDown() override { signal::clear_plan_cell(); }

  std::expected<HelloAdmission, HelloRefusal> admit(const Hello& h, const Catalog& c,
                                                    std::optional<std::uint64_t> idx, bool quic = true,
                                                    const char* seed_addr = "10.0.0.5") {
    auto link_ptr = fake_link(quic);
    const transport::Link& link = *link_ptr;
    AdmissionInputs in{h, c, idx, link, progress, resolver_to(seed_addr)};
    in.hub = signalling_hub_view();  // the plan limit comes from the signalling cells
    return rt.block_on(admit_hello(std::move(in)));
  }
};

TEST_F(AdmissionTest, RefusalTable) {
  const auto m = manifest(8 * 65536, 65536);
  Catalog cat;
  cat.files = {m};
  auto base = [&] {
    Hello h;
    h.manifest = m;
    h.streams = 4;
    h.file_nonce = "00ff";
    return h;
  };
  struct Case {
    const char* name;
    Hello hello;
    std::optional<std::uint64_t> index;
    bool quic;
    const char* code;
    const char* message;
    const char* error;
  };
  std::vector<Case> cases;
  { auto h = base(); h.version = 2; cases.push_back({"version before all", h, std::nullopt, true, "version_mismatch", "version mismatch", "protocol version mismatch"}); }
  cases.push_back({"unrequested", base(), std::nullopt, true, "bad_frame", "unrequested hello", "host shipped a file we did not request"});
  cases.push_back({"index beyond", base(), 1, true, "bad_frame", "unrequested hello", "host shipped a file we did not request"});
  { auto h = base(); h.manifest.root_hash.fill(9); cases.push_back({"other file", h, 0, true, "bad_manifest", "hello does not match catalog", "host shipped a file that differs from the one we requested"}); }
  { auto h = base(); h.cv = true; h.manifest = manifest(65536, 65536); Catalog one; cases.push_back({"cv one chunk", h, 0, true, "bad_frame", "invalid cv mode for manifest", "host requested cv mode on an incompatible manifest"}); }
  { auto h = base(); h.fec = true; cases.push_back({"fec on https", h, 0, false, "bad_frame", "invalid fec mode", "host requested fec mode without its prerequisites"}); }
  { auto h = base(); h.fec = true; h.codec = "zstd"; cases.push_back({"fec with zstd", h, 0, true, "bad_frame", "invalid fec mode", "host requested fec mode without its prerequisites"}); }
  { auto h = base(); h.fec = true; h.file_nonce = ""; cases.push_back({"fec no nonce", h, 0, true, "bad_frame", "invalid fec mode", "host requested fec mode without its prerequisites"}); }
  for (const auto& c : cases) {
    Catalog use = cat;
    if (std::string(c.name) == "cv one chunk") use.files = {c.hello.manifest};
    auto r = admit(c.hello, use, c.index, c.quic);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().proto.code, c.code) << c.name;
    EXPECT_EQ(r.error().proto.message, c.message) << c.name;
    EXPECT_EQ(r.error().error, c.error) << c.name;
  }
}

TEST_F(AdmissionTest, AdmitsWithSettingsAndPlanLimit) {
  auto m = manifest(4 * 4194304, 4194304);
  Catalog cat;
  cat.files = {m};
  cat.web_seeds = {"  http://seed.example/a.bin  "};
  Hello h;
  h.manifest = m;
  h.streams = 100;
  h.file_nonce = "+FF";
  h.codec = " LZ4 ";
  h.cv = true;
  auto ok = admit(h, cat, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->web_seed, "http://seed.example/a.bin");
  EXPECT_EQ(ok->streams, 32u);
  ASSERT_TRUE(ok->file_nonce);
  EXPECT_EQ((*ok->file_nonce)[15], 0xff);
  EXPECT_EQ(ok->codec, ChunkCodec::lz4);
  EXPECT_TRUE(ok->cv);
  EXPECT_EQ(progress.total_bytes.load(), static_cast<std::uint64_t>(m.size));
  EXPECT_EQ(progress.total_chunks.load(), 4u);

  // A seed resolving to a blocked address is dropped, not refused.
  auto blocked = admit(h, cat, 0, true, "169.254.1.1");
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->web_seed);

  // FEC at exactly 4 MiB chunks over QUIC with a nonce and no codec.
  h.codec = "";
  h.fec = true;
  EXPECT_TRUE(admit(h, cat, 0));

  signal::session_cell_set("free", static_cast<std::uint64_t>(m.size));
  EXPECT_TRUE(admit(h, cat, 0));
  signal::session_cell_set("free", static_cast<std::uint64_t>(m.size - 1));
  auto over = admit(h, cat, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().proto.message, "file exceeds this account's plan limit");
  EXPECT_EQ(over.error().error, "\"a.bin\" (16777216 bytes) exceeds your free plan limit (16777215 bytes)");
  signal::session_cell_set("free", 0);
  EXPECT_TRUE(admit(h, cat, 0));
}

TEST(AdmissionParsers, StreamsNonceCodec) {
  EXPECT_EQ(admitted_stream_count(0, 1 << 20), 1u);
  EXPECT_EQ(admitted_stream_count(-5, 1 << 20), 1u);
  EXPECT_EQ(admitted_stream_count(100, 1 << 20), 32u);
  EXPECT_EQ(admitted_stream_count(100, 16 << 20), 16u);
  EXPECT_EQ(admitted_stream_count(10, 64 << 20), 4u);
  EXPECT_EQ(admitted_stream_count(3, 64 << 20), 3u);
  EXPECT_EQ(admitted_stream_count(3, std::int64_t{1} << 29), 1u);

  FileNonce ff{};
  ff[15] = 0xff;
  EXPECT_EQ(parse_file_nonce("00ff"), ff);
  EXPECT_EQ(parse_file_nonce("+FF"), ff);
  EXPECT_TRUE(parse_file_nonce("00000000" + std::string(32, 'a')));
  EXPECT_FALSE(parse_file_nonce("1" + std::string(32, '0')));
  for (const char* bad : {"-1", "0x10", "", "+", "-"}) EXPECT_FALSE(parse_file_nonce(bad)) << bad;
  auto full = parse_file_nonce("0123456789abcdef0123456789ABCDEF");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0], 0x01);
  EXPECT_EQ((*full)[15], 0xef);

  EXPECT_EQ(parse_codec_name(" ZSTD "), ChunkCodec::zstd);
  EXPECT_EQ(parse_codec_name("Lz4"), ChunkCodec::lz4);
  EXPECT_EQ(parse_codec_name("gzip"), ChunkCodec::none);
  EXPECT_EQ(parse_codec_name(""), ChunkCodec::none);
}

TEST(CvLayerCheck, AcceptsOnlyALayerThatMergesToTheRoot) {
  // Four chunks of 64 KiB whose chaining values merge to the file's hash.
  std::vector<std::uint8_t> data(4 * 65536);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<core::Hash32> cvs;
  for (std::size_t c = 0; c < 4; ++c)
    cvs.push_back(*core::subtree_cv(std::span(data).subspan(c * 65536, 65536), c * 65536));
  auto m = manifest(4 * 65536, 65536);
  m.root_hash = core::blake3_hash(data);
  EXPECT_TRUE(cv_layer_matches(cvs, m));
  auto swapped = cvs;
  std::swap(swapped[1], swapped[2]);
  EXPECT_FALSE(cv_layer_matches(swapped, m));
  EXPECT_FALSE(cv_layer_matches({cvs[0]}, m));
  auto odd = m;
  odd.chunk_size = 98304;  // not a power of two
  EXPECT_FALSE(cv_layer_matches(cvs, odd));
  auto decoded = cv_layer_from_bytes(write_cv_layer(9, cvs));  // another file index is fine
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(cv_layer_matches(decoded->cvs, m));
}

TEST(ReceiverHooks, Records) {
  ReceiverHooks hooks;
  hooks.transfer_id = "t1";
  hooks.stats->context_a = "peer";
  hooks.stats->context_b = "route";
  FileManifest a = manifest(10, 65536), b = manifest(5, 65536);
  b.name = "b";
  b.rel_path = "d/b";
  b.pending = true;
  b.hash_eta_ms = 40;
  auto u = catalog_update(hooks, {a, b});
  EXPECT_EQ(u.role, "receiver");
  EXPECT_EQ(u.state, "catalog");
  EXPECT_EQ(u.context_a, "peer");
  EXPECT_EQ(u.total_bytes, 15u);
  ASSERT_EQ(u.files.size(), 2u);
  EXPECT_EQ(u.files[1], (SessionFileEntry{"b", "d/b", 1, 5, 40, true, b.root_hash}));
  EXPECT_EQ(u.files[0].root_hash, a.root_hash);  // the receipt's hash comes from here
  EXPECT_TRUE(catalog_update(hooks, {}).files.empty());

  // The file's bytes and time come from the progress record, as the receiver left them.
  TransferProgress progress;
  progress.last_file_bytes = 3000;
  progress.last_file_ms = 1500;
  auto f = file_ready_update(hooks, progress, "C:\\x\\dir/out.bin");
  EXPECT_EQ(f.state, "fileReady");
  EXPECT_EQ(f.file_name, "out.bin");
  EXPECT_EQ(f.bytes, 3000u);
  EXPECT_EQ(f.elapsed_ms, 1500u);
  EXPECT_DOUBLE_EQ(f.rate, 2000.0);
  progress.last_file_ms = 0;
  EXPECT_EQ(file_ready_update(hooks, progress, "plain").rate, 0.0);
  EXPECT_EQ(file_ready_update(hooks, progress, "plain").file_name, "plain");
}

}  // namespace
}  // namespace nilvo::agent
