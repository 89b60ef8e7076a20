/*
 * Turns a finished receive into a JSON file on disk. The session's link facts and the received
 * files are first copied into a plain record, which is then serialised to text and written under a
 * name derived from the transfer id. The record owns its strings, so neither the session nor the
 * file list is needed once it is built. Failures to create the folder or write the file travel
 * back as error text and end as a warning line, so they do not reach the caller of the last step.
 */
#include "agent/runner/delivery_receipt.hpp"

#include "agent/base/say.hpp"
#include "agent/base/settings.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace nilvo::agent {

namespace fs = std::filesystem;

DeliveryReceipt build_delivery_receipt(const SessionLink& session, std::string transfer_id,
                                       const std::vector<ReceivedFile>& files) {
  DeliveryReceipt r;
  r.transfer_id = std::move(transfer_id);
  const auto since = runtime::wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  r.received_at_ms = ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  // Every transport code other than 1 and 2 falls through to "auto", 0 included.
  r.transport = session.transport == 1 ? "quic" : session.transport == 2 ? "https" : "auto";
  r.relayed = session.relayed;
  r.sas = session.sas;
  r.peer_fingerprint = session.peer_fingerprint;
  r.files.reserve(files.size());
  for (const auto& [m, saved_path] : files) {
    r.files.push_back(ReceiptFile{m.name, m.rel_path, m.size, core::hash_hex(m.root_hash), saved_path});
  }
  return r;
}

std::string receipt_json(const DeliveryReceipt& r) {
  // The ordered variant keeps keys in insertion order, so the order of the assignments below is
  // the order in the file; the plain json type would sort them by name.
  nlohmann::ordered_json o;
  o["schema"] = 1;
  o["transferId"] = r.transfer_id;
  o["receivedAtMs"] = r.received_at_ms;
  o["transport"] = r.transport;
  o["relayed"] = r.relayed;
  o["sas"] = r.sas;
  o["peerFingerprint"] = r.peer_fingerprint;
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : r.files) {
    nlohmann::ordered_json e;
    e["name"] = f.name;
    if (!f.rel_path.empty()) e["relPath"] = f.rel_path;
    e["size"] = f.size;
    e["rootHash"] = f.root_hash_hex;
    e["savedPath"] = f.saved_path;
    e["verified"] = true;
    files.push_back(std::move(e));
  }
  o["files"] = std::move(files);
  // Names come from the peer: bytes that are not UTF-8 must not abort the write.
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The cap counts kept characters, not input characters: "ab/../c-1" gives "abc-1". Dropping dots
// and slashes keeps the id from adding a path step to the file name. Ids that reduce to the same
// text share one file name, and the later receipt replaces the earlier.
std::string receipt_file_id(std::string_view transfer_id) {
  std::string id;
  for (char c : transfer_id) {
    if (id.size() == 64) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) id.push_back(c);
  }
  return id.empty() ? std::string("unknown") : id;
}

std::expected<std::string, std::string> write_receipt(const fs::path& dir, const DeliveryReceipt& r) {
  std::error_code ec;
  // A folder that already exists is no error here; ec is set only when the path cannot be made a
  // directory.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path path = dir / ("nilvo-receipt-" + receipt_file_id(r.transfer_id) + ".json");
  const std::string body = receipt_json(r);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  const bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // Taken before fclose, which may overwrite errno and hide why the write came up short.
  const int saved_errno = errno;
  // fwrite may only have filled the buffer, so a full disk can first show when fclose flushes it.
  // In that case ok is true and errno, not the saved value, holds the cause.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    return std::unexpected(std::error_code(ok ? errno : saved_errno, std::generic_category()).message());
  }
  // The file is already written, so failing to resolve its absolute path only means the path is
  // returned as built.
  fs::path full = fs::absolute(path, ec);
  return (ec ? path : full).string();
}

void write_receipt_if_configured(const SessionLink& session, std::string transfer_id,
                                 const std::vector<ReceivedFile>& files) {
  auto dir = receipt_dir();
  if (!dir) return;
  auto written = write_receipt(*dir, build_delivery_receipt(session, std::move(transfer_id), files));
  if (written)
    say("[receipt] wrote delivery receipt: " + *written, runtime::EventLevel::info);
  else
    say("[receipt] could not write receipt: " + written.error(), runtime::EventLevel::warning);
}

}  // namespace nilvo::agent
