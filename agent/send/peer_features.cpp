/*
 * Answers questions about a peer's feature list with a linear search for one word; the named tests
 * differ only in the constant they pass, and an empty list answers false to each.
 */
#include "agent/send/peer_features.hpp"

#include <algorithm>

#include "agent/control/messages.hpp"

namespace nilvo::agent {

bool has_feature(std::span<const std::string> features, std::string_view word) {
  return std::find(features.begin(), features.end(), word) != features.end();
}

bool has_redial_cap(std::span<const std::string> features) { return has_feature(features, kFeatRedial); }
bool has_cv_cap(std::span<const std::string> features) { return has_feature(features, kFeatCv); }
bool has_cvlayer_cap(std::span<const std::string> features) { return has_feature(features, kFeatCvLayer); }
bool has_fec_cap(std::span<const std::string> features) { return has_feature(features, kFeatFec); }

}  // namespace nilvo::agent
