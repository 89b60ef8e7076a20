/*
 * Runs the Python storage fake with an RSA key pair made anew for each start. The public half goes
 * to the child as a file, the private half into the service-account JSON kept in memory, and both
 * sides get the same email. The port comes from the child's output, and base_url() and the profile
 * are built from it.
 */
#include "s3/tests/support/gcs_fake.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "s3/tests/support/listening.hpp"
#include "s3/tests/support/s3rver.hpp"

namespace nilvo::s3::testing {
namespace {

std::string bio_text(BIO* bio) {
  // data points into the BIO's own memory and has no terminating zero, so the text is copied by
  // length while the BIO lives.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<std::unique_ptr<GcsFake>, std::string> GcsFake::start(const std::string& bucket) {
  const auto script = source_root() / "tests/tools/gcs-fake/gcs_fake.py";
  std::unique_ptr<GcsFake> server(new GcsFake());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return std::unexpected("gcs fake: no RSA key");
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase: the private key is written as plain PEM, ready for the JSON.
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
    return std::unexpected("gcs fake: cannot write the key pair");
  const auto pub_path = server->dir_.path() / "public.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child that reads it starts.
  std::ofstream(pub_path) << bio_text(pub.get());
  const std::string email = "tests@nilvo-tests.iam.gserviceaccount.com";
  // dump() escapes the line breaks of the PEM text, which a JSON string can't hold raw.
  server->key_json_ = nlohmann::json{{"type", "service_account"},
                                     {"client_email", email},
                                     {"private_key_id", "k1"},
                                     {"private_key", bio_text(priv.get())}}
                          .dump();
  auto child = testkit::spawn_child({"python3", script.string(), "--public-key", pub_path.string(), "--email", email,
                                     "--bucket", bucket});
  if (!child) return std::unexpected("start gcs fake: " + child.error());
  server->child_ = std::move(*child);
  auto port = wait_for_port(*server->child_, "listening on 127.0.0.1:", "gcs fake", std::chrono::seconds(15));
  if (!port) return std::unexpected(port.error());
  server->port_ = *port;
  return server;
}

Profile GcsFake::profile(const std::string& bucket) const {
  Profile p;
  p.id = "gcs-" + bucket;
  p.name = "gcs";
  p.provider_id = "google-cloud";
  p.bucket = bucket;
  p.endpoint = base_url();
  p.allow_http = true;
  return p;
}

}  // namespace nilvo::s3::testing
