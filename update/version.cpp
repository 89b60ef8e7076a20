/*
 * Turns version texts into lists of numbers and compares two such lists from the left, so both
 * sides of a comparison go through the same parsing.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

namespace nilvo::update {

namespace {

std::uint64_t piece_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  // A piece of digits only can still exceed 64 bits; from_chars reports that in ec, and the piece
  // counts as 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return n;
}

}  // namespace

std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  // Without a "-", find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('-'));
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(piece_number(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view own) {
  const auto mine = parse_version_parts(own);
  const auto theirs = parse_version_parts(candidate);
  const bool all_zero = std::all_of(theirs.begin(), theirs.end(), [](std::uint64_t n) { return n == 0; });
  if (all_zero && !candidate.starts_with('0')) return false;
  const std::size_t n = std::max(mine.size(), theirs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = i < theirs.size() ? theirs[i] : 0;
    const std::uint64_t b = i < mine.size() ? mine[i] : 0;
    // The first difference decides: 0.27.10 against 0.27.2 compares 10 with 2 and is newer.
    if (a != b) return a > b;
  }
  return false;
}

}  // namespace nilvo::update
