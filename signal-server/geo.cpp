/*
 * Finds the country code and English city name of an address in a MaxMind database. open maps the
 * file and hands out a shared read-only reader; lookup turns the address into a socket address and
 * reads both texts from the entry found. No reader, a lookup error and an unknown address all give
 * the same empty result.
 */
#include "signal-server/geo.hpp"

#include <maxminddb.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace nilvo::signal_server {

struct GeoReader::Impl {
  MMDB_s db{};
  // Set only after MMDB_open succeeds, so a failed open is not followed by MMDB_close.
  bool open = false;
  ~Impl() {
    if (open) MMDB_close(&db);
  }
};

GeoReader::GeoReader() : impl_(std::make_unique<Impl>()) {}
GeoReader::~GeoReader() = default;

std::expected<std::shared_ptr<const GeoReader>, std::string> GeoReader::open(const std::string& path) {
  std::shared_ptr<GeoReader> r(new GeoReader());
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->impl_->db);
  if (status != MMDB_SUCCESS) {
    std::string err = MMDB_strerror(status);
    // errno is meaningful only for this status, so the system's reason is added here alone.
    if (status == MMDB_IO_ERROR) {
      err += ": ";
      err += std::strerror(errno);
    }
    return std::unexpected(err);
  }
  r->impl_->open = true;
  return std::shared_ptr<const GeoReader>(std::move(r));
}

namespace {
std::optional<std::string> text_at(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS) return std::nullopt;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The string in the database has no terminating zero, so its length must be passed. The copy
  // also stays valid after the reader is closed.
  return std::string(data.utf8_string, data.data_size);
}
}  // namespace

GeoResult GeoReader::lookup(const boost::asio::ip::address& addr) const {
  sockaddr_storage ss{};
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = addr.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = addr.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
  }
  int mmdb_error = 0;
  auto res = MMDB_lookup_sockaddr(&impl_->db, reinterpret_cast<sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !res.found_entry) return {};
  // The library finds the end of a path by its null pointer.
  static const char* const country_path[] = {"country", "iso_code", nullptr};
  static const char* const city_path[] = {"city", "names", "en", nullptr};
  return GeoResult{text_at(&res.entry, country_path), text_at(&res.entry, city_path)};
}

GeoResult geo_lookup(const GeoReader* reader, const boost::asio::ip::address& addr) {
  if (reader == nullptr) return {};
  return reader->lookup(addr);
}

}  // namespace nilvo::signal_server
