// The provider catalogue's endpoint templates, and each family's bucket names.
#include <gtest/gtest.h>

#include "s3/bucket_names.hpp"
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

// Each family's bucket rule, checked before a profile is saved (the name as the form gives it,
// white space at its ends dropped): the rule of the storage that would refuse it when reached.
TEST(S3Providers, BucketNamesByFamily) {
  const std::string long_name(64, 'a');
  struct Case {
    const char* provider;
    const char* bucket;
    bool ok;
  } cases[] = {
      {"amazon-s3", " my-bucket.1 ", true}, {"amazon-s3", "ab", false}, {"amazon-s3", long_name.c_str(), false},
      {"minio", "<b>bold</b>", false},     {"amazon-s3", "Upper", false}, {"amazon-s3", "192.168.1.1", false},
      {"google-cloud", "a..b", false},      {"google-cloud", "gcs-bucket", true},
      {"azure-blob", "my-container", true}, {"azure-blob", "my--container", false}, {"azure-blob", "my.container", false},
      {"local-mount", "/home/u/My Files", true}, {"google-drive", "Google Drive", true}, {"amazon-s3", "", true},
  };
  for (const auto& c : cases) {
    Profile p;
    p.provider_id = c.provider;
    p.bucket = c.bucket;
    EXPECT_EQ(!profile_bucket_error(p).has_value(), c.ok) << c.provider << " / " << c.bucket;
  }
}

}  // namespace
}  // namespace nilvo::s3
