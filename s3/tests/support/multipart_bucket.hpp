#pragma once
// The set-up of the tests that upload to the scripted multipart bucket: a scratch folder for the
// files and the upload journal, the store behind FakeS3, and transfer options that send one
// part at a time (so that the store sees the parts in order) with the journal in that folder.

#include <string>
#include <string_view>
#include <utility>

#include "s3/client.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "s3/tests/support/multipart_store.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3::testing {

class MultipartBucket {
 public:
  explicit MultipartBucket(std::string_view scratch_prefix) : dir(scratch_prefix) {
    options.parallelism = 1;
    options.journal_dir = dir.path() / "journal";
  }

  // A client of the bucket through the profile `profile_id` ("fake" is the fake's own).
  Client client(const std::string& profile_id = "fake") const {
    Profile p = fake.profile();
    p.id = profile_id;
    return Client(std::move(p), "secret");
  }

  testkit::ScratchDir dir;
  TransferOptions options;
  MultipartStore store;
  FakeS3 fake{store.handler()};
};

}  // namespace nilvo::s3::testing
