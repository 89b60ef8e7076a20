// The four questions asked of a peer's feature list.
#include "agent/send/peer_features.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nilvo::agent {
namespace {

// Words must match whole and by case: neither "redial " with its trailing space nor FEC counts,
// and cvlayer does not imply cv. The last row shows that order and repeats make no difference.
TEST(PeerFeatures, ExactWordsOnly) {
  using List = std::vector<std::string>;
  struct Case {
    List features;
    bool redial, cv, cvlayer, fec;
  };
  const Case cases[] = {
      {{}, false, false, false, false},
      {{"zstd", "lz4"}, false, false, false, false},
      {{"Redial", "redial ", " cv", "FEC"}, false, false, false, false},
      {{"cvlayer"}, false, false, true, false},
      {{"cv"}, false, true, false, false},
      {{"fec", "cv", "redial", "cvlayer", "redial"}, true, true, true, true},
  };
  for (const auto& c : cases) {
    // The printed list names the failing row, since all rows share the same four checks.
    const std::string where = ::testing::PrintToString(c.features);
    EXPECT_EQ(has_redial_cap(c.features), c.redial) << where;
    EXPECT_EQ(has_cv_cap(c.features), c.cv) << where;
    EXPECT_EQ(has_cvlayer_cap(c.features), c.cvlayer) << where;
    EXPECT_EQ(has_fec_cap(c.features), c.fec) << where;
  }
}

}  // namespace
}  // namespace nilvo::agent
