// The signed-in account's bearer token for curl, for bench/cloud_transfer.sh: taken through the
// sign-in client exactly as `nilvo` takes it (the profile of NILVO_CONFIG_ROOT and
// NILVO_KEYCHAIN_DIR; a refresh at the issuer recorded at sign-in) and written as the
// Authorization header of a curl config file (mode 0600). The token is never shown.
//
//   build/release/bench/curl_bearer <config file>      then: curl -K <config file> ...
#include "auth/access_token.hpp"
#include "core/crypto.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  using namespace nilvo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: curl_bearer <curl config file>\n");
    return 2;
  }
  runtime::Runtime rt{runtime::Runtime::Options{1}};
  auto refreshing = auth::access_token();
  auto token = rt.block_on(std::move(refreshing));
  if (!token) {
    std::fprintf(stderr, "curl_bearer: %s\n", token.error().c_str());
    return 1;
  }
  std::string config = "header = \"Authorization: Bearer " + *token + "\"\n";
  core::secure_zero(*token);
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  const int err = errno;
  if (fd >= 0) ::close(fd);
  core::secure_zero(config);
  if (!written) {
    std::fprintf(stderr, "curl_bearer: write %s: %s\n", argv[1], std::strerror(err));
    return 1;
  }
  return 0;
}
