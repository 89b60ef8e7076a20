#pragma once
// Delivery receipts of the command line: after a receive completes, one pretty-printed JSON
// file "nilvo-receipt-<id>.json" in the folder NILVO_RECEIPT_DIR names (nothing without it).

#include "agent/base/session_link.hpp"
#include "agent/control/messages.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::agent {

struct ReceiptFile {
  std::string name;
  std::string rel_path;       // left out of the JSON when empty
  std::int64_t size = 0;
  std::string root_hash_hex;  // 64 lowercase hex digits
  std::string saved_path;
};

struct DeliveryReceipt {
  std::string transfer_id;
  std::int64_t received_at_ms = 0;
  std::string transport;  // "quic", "https", "auto"
  bool relayed = false;
  std::string sas;
  std::string peer_fingerprint;
  std::vector<ReceiptFile> files;
};

// One received file: its catalog entry and the path it was saved under.
using ReceivedFile = std::pair<FileManifest, std::string>;
// Stamped with the wall clock (ms since 1970, 0 before it); one entry per pair, its root hash in
// lowercase hex.
DeliveryReceipt build_delivery_receipt(const SessionLink& session, std::string transfer_id,
                                       const std::vector<ReceivedFile>& files);
// Two-space indented JSON, no newline at the end.
std::string receipt_json(const DeliveryReceipt& receipt);
// The transfer id reduced to [A-Za-z0-9_-], at most 64 characters; "unknown" when nothing is left.
std::string receipt_file_id(std::string_view transfer_id);
// Creates the folder and writes the file; the written path, or the system's error text.
std::expected<std::string, std::string> write_receipt(const std::filesystem::path& dir,
                                                      const DeliveryReceipt& receipt);
// The runner's last step: writes the receipt when a folder is set and prints
// "[receipt] wrote delivery receipt: <path>" or "[receipt] could not write receipt: <error>"
// on standard error. Blocking.
void write_receipt_if_configured(const SessionLink& session, std::string transfer_id,
                                 const std::vector<ReceivedFile>& files);

}  // namespace nilvo::agent
