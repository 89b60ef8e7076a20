#pragma once
// A small City-kind MaxMind database for the tests of the hub's GeoIP lookup, written by perl's
// MaxMind::DB::Writer (Debian's libmaxmind-db-writer-perl): 127.0.0.0/24 is Berlin, DE;
// 127.0.1.0/24 is FR without a city; 2001:db8::/32 is Delft, NL; with `elsewhere`, every other
// IPv4 address is Lisbon, PT (for a test whose peers meet at whatever address the host has).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace nilvo::testkit {

// Writes `dir`/city.mmdb (the folder is made); none when the writer is missing or fails.
inline std::optional<std::filesystem::path> write_city_db(const std::filesystem::path& dir, bool elsewhere = false) {
  std::filesystem::create_directories(dir);
  const auto script = dir / "write-city-db.pl";
  const auto db = dir / "city.mmdb";
  std::ofstream(script) << R"(use MaxMind::DB::Writer::Tree;
my $t = MaxMind::DB::Writer::Tree->new(ip_version=>6, record_size=>24, database_type=>'GeoIP2-City',
  languages=>['en'], description=>{en=>'test'}, alias_ipv6_to_ipv4=>1, remove_reserved_networks=>0,
  map_key_type_callback=>sub { $_[0] eq 'iso_code' || $_[0] eq 'en' ? 'utf8_string' : 'map' });
$t->insert_network('0.0.0.0/0', {country=>{iso_code=>'PT'}, city=>{names=>{en=>'Lisbon'}}}) if $ARGV[1];
$t->insert_network('127.0.0.0/24', {country=>{iso_code=>'DE'}, city=>{names=>{en=>'Berlin'}}});
$t->insert_network('127.0.1.0/24', {country=>{iso_code=>'FR'}});
$t->insert_network('2001:db8::/32', {country=>{iso_code=>'NL'}, city=>{names=>{en=>'Delft'}}});
open my $fh, '>:raw', $ARGV[0] or die; $t->write_tree($fh); close $fh;
)";
  const std::string cmd = "perl '" + script.string() + "' '" + db.string() + "' " + (elsewhere ? "1" : "0");
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return db;
}

}  // namespace nilvo::testkit
