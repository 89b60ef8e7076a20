#include "core/hub_address.hpp"

#include "core/text.hpp"

namespace nilvo::core {

std::string hub_http_root(std::string_view address) {
  auto url = trim_unicode_space(address);
  auto strip_slashes = [&url] {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  };
  strip_slashes();
  if (url.ends_with("/ws")) url.remove_suffix(3);
  strip_slashes();
  if (url.starts_with("wss://")) return "https://" + std::string(url.substr(6));
  if (url.starts_with("ws://")) return "http://" + std::string(url.substr(5));
  return std::string(url);
}

}  // namespace nilvo::core
