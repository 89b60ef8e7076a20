#pragma once
// Questions asked of a peer's feature list (the Catalog's or the Select's `features`): each test
// is true when the list holds that exact word (same bytes, case-sensitive, no trimming).
//
//   if (has_cvlayer_cap(select.features)) ...

#include <span>
#include <string>
#include <string_view>

namespace nilvo::agent {

// True when `features` holds `word` byte for byte.
bool has_feature(std::span<const std::string> features, std::string_view word);

bool has_redial_cap(std::span<const std::string> features);   // "redial"
bool has_cv_cap(std::span<const std::string> features);       // "cv"
bool has_cvlayer_cap(std::span<const std::string> features);  // "cvlayer"
bool has_fec_cap(std::span<const std::string> features);      // "fec"

}  // namespace nilvo::agent
