#pragma once
// GeoIP: the hub's optional MaxMind DB reader (City kind) and the lookup of an address's
// country code and English city name.

#include <boost/asio/ip/address.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::signal_server {

struct GeoResult {
  std::optional<std::string> country;  // ISO 3166-1 alpha-2 (`country.iso_code`)
  std::optional<std::string> city;     // `city.names.en`
};

class GeoReader {
 public:
  // Opens a MaxMind DB file; the error is the library's text.
  static std::expected<std::shared_ptr<const GeoReader>, std::string> open(const std::string& path);
  ~GeoReader();
  GeoReader(const GeoReader&) = delete;
  GeoReader& operator=(const GeoReader&) = delete;

  // No record, or a lookup error: both absent.
  GeoResult lookup(const boost::asio::ip::address& addr) const;

 private:
  GeoReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `reader` may be null (no database): both absent.
GeoResult geo_lookup(const GeoReader* reader, const boost::asio::ip::address& addr);

}  // namespace nilvo::signal_server
