// The provider catalogue's endpoint templates.
#include <gtest/gtest.h>

#include "s3/providers.hpp"

namespace nilvo::s3 {
namespace {

TEST(S3Providers, EndpointWithRegion) {
  struct Case {
    std::string_view tmpl;
    std::string_view region;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "eu-west-1", ""},                                                       // no template
      {"https://s3.example.test", "eu-west-1", "https://s3.example.test"},         // no placeholder
      {"https://s3.{region}.wasabisys.com", "eu-central-1", "https://s3.eu-central-1.wasabisys.com"},
      {"https://{region}.a.test/{region}", "r1", "https://r1.a.test/r1"},          // every one
      {"https://s3.{region}.x.test", "", "https://s3..x.test"},                    // removed
      {"https://{REGION}.{ region }.{region.x.test", "r", "https://{REGION}.{ region }.{region.x.test"},
      {"https://{region}}.x.test", "r", "https://r}.x.test"},                      // extra brace stays
      {"https://{region}.x.test", "{region}", "https://{region}.x.test"},          // not scanned again
      {"{region}{region}", " a ", " a  a "},                                       // inserted as given
      {"{{region}region}", "r", "{rregion}"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_with_region(c.tmpl, c.region), c.expected) << c.tmpl << " / " << c.region;

  // The catalogue's own templates: no placeholder is left, and the region lands where a template
  // asks for it.
  for (const auto& p : provider_catalogue()) {
    const auto filled = endpoint_with_region(p.endpoint_template, "zz-test-9");
    EXPECT_EQ(filled.find("{region}"), std::string::npos) << p.id;
    if (p.endpoint_template.find("{region}") != std::string_view::npos) {
      EXPECT_NE(filled.find("zz-test-9"), std::string::npos) << p.id;
    }
  }
}

}  // namespace
}  // namespace nilvo::s3
