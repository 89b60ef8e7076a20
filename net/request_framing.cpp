#include "net/request_framing.hpp"

#include "core/text.hpp"

#include <boost/beast/core/string.hpp>

namespace nilvo::net {

bool trusted_request_framing(const http::request_header<>& head) {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  bool chunked_alone = false;
  for (const auto& field : head) {
    if (field.name() == http::field::host) {
      ++hosts;
    } else if (field.name() == http::field::transfer_encoding) {
      ++codings;
      const std::string_view value(field.value().data(), field.value().size());
      chunked_alone = boost::beast::iequals(core::trim(value, " \t"), "chunked");
    }
  }
  if (hosts > 1) return false;
  if (codings == 0) return true;
  return codings == 1 && chunked_alone && head.version() >= 11;
}

}  // namespace nilvo::net
