#pragma once
// The files one receive saved whose Done the sender may not have read, kept across the links of
// that receive.
//
// A Done goes out on the control stream like any frame, and the link can go before the sender
// reads it: the file is in place here, and the sender would wait for its verdict on a link that
// is gone. Nothing acknowledges a Done, but the sender answers frames in order: a Hello that
// answers a Select written after the Done, or the end of the sender's side of the control stream
// after this side ended its own, shows that it read everything before. Until then the file stays
// here; the next link's session asks for it again and answers its Hello as a file held whole (a
// ResumeState with every chunk, then its Done), which a sender counts as delivered.
//
//   auto held = std::make_shared<HeldFiles>();   // one per receive, given to every session
//   held->note(manifest);                        // a file saved, its Done written
//   held->confirm(manifest);                     // the sender read that Done
//
// Thread-safe.

#include "agent/control/messages.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

class HeldFiles {
 public:
  void note(const FileManifest& m);
  void confirm(const FileManifest& m);
  // The files not confirmed yet, in the order they were saved.
  std::vector<FileManifest> unconfirmed() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FileManifest> files_;
};

using HeldFilesPtr = std::shared_ptr<HeldFiles>;

// Whether catalog entry `offered` is the file `held` was saved from: the same name, path, size,
// chunking and (hashed) root.
bool is_held_file(const FileManifest& offered, const FileManifest& held);

// The ResumeState body of a file of `chunk_count` chunks that this side holds whole.
std::string whole_file_resume_state(std::int64_t chunk_count);

// The error a session ends with when its link went while the sender had not confirmed a saved
// file (a lost connection: the next link tells the sender).
std::string unconfirmed_error(std::size_t count);
bool is_unconfirmed_error(std::string_view error);

}  // namespace nilvo::agent
