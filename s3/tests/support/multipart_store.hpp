#pragma once
// A scripted bucket that keeps multipart uploads as a provider does, for FakeS3: uploads are
// started with ids "up-1", "up-2", … in order, keep the bytes of their stored parts, list them
// (ListParts), assemble the object on completion and forget them on abort. Whole-object puts,
// the bucket's creation and object reads are served too. The knobs make one kind of request
// fail. Every member is read and changed under `mutex` (the handler runs on FakeS3's thread).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "s3/tests/support/fake_s3.hpp"

namespace nilvo::s3::testing {

class MultipartStore {
 public:
  FakeS3::Handler handler();
  void reset();

  // The parts sent for one upload, in the order they came.
  std::vector<std::uint32_t> parts_of(const std::string& id);
  // The parts an upload holds now.
  std::size_t stored_parts(const std::string& id);
  // A completed or put object's bytes.
  std::optional<std::string> object(const std::string& key);

  std::mutex mutex;
  int started = 0;
  std::vector<std::string> aborted, listed, completed;
  std::vector<std::pair<std::string, std::uint32_t>> parts_put;
  std::optional<std::uint32_t> failing_part;  // answered 500
  // The completion's answer; only a 200 without an Error document completes the upload.
  int complete_status = 200;
  std::string complete_body = "<CompleteMultipartUploadResult/>";
  int list_status = 200;  // 0: the connection closes without a reply

 private:
  std::map<std::string, std::map<std::uint32_t, std::string>> uploads_;  // id -> part -> bytes
  std::map<std::string, std::string> objects_;                           // key -> bytes
};

}  // namespace nilvo::s3::testing
