// Whether the storage tab may offer a provider: only Google Drive depends on anything, the
// client configuration of the environment, read again at every call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "drive/client.hpp"

namespace nilvo::drive {
namespace {

void set(const char* name, const std::optional<const char*>& value) {
  if (value)
    ::setenv(name, *value, 1);
  else
    ::unsetenv(name);
}

TEST(DriveAvailability, OnlyDriveDependsOnItsClientConfiguration) {
  struct Case {
    std::optional<const char*> id;
    std::optional<const char*> secret;
    bool available;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"client", std::nullopt, false}, {std::nullopt, "s", false},
      {"client", "  ", false},             {"\t", "s", false},              {"client", "s", true},
  };
  for (const auto& c : cases) {
    set("NILVO_GDRIVE_CLIENT_ID", c.id);
    set("NILVO_GDRIVE_CLIENT_SECRET", c.secret);
    EXPECT_EQ(provider_available("google-drive"), c.available) << c.id.value_or("-") << " " << c.secret.value_or("-");
    // Every other id, known or not, whatever the environment.
    for (const char* other : {"Google-Drive", "google-drive ", "dropbox", "amazon-s3", ""})
      EXPECT_TRUE(provider_available(other)) << other;
  }
  ::unsetenv("NILVO_GDRIVE_CLIENT_ID");
  ::unsetenv("NILVO_GDRIVE_CLIENT_SECRET");
}

}  // namespace
}  // namespace nilvo::drive
