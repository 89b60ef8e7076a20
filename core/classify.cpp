#include "core/classify.hpp"

#include <array>
#include <string>
#include <utility>

namespace nilvo::core {
namespace {

using Row = std::pair<std::string_view, FailureClass>;
using FC = FailureClass;

// Tried first, in order.
constexpr std::array<Row, 41> kFirst{{
    {"hash mismatch", FC::HashMismatch},
    {"hash_mismatch", FC::HashMismatch},
    {"root hash", FC::HashMismatch},
    {"root-hash", FC::HashMismatch},
    {"bad_manifest", FC::BadManifest},
    {"bad manifest", FC::BadManifest},
    {"version mismatch", FC::VersionMismatch},
    {"version_mismatch", FC::VersionMismatch},
    {"upgraderequired", FC::VersionMismatch},
    {"bad_catalog", FC::BadCatalog},
    {"bad catalog", FC::BadCatalog},
    {"bad_selection", FC::BadSelection},
    {"bad selection", FC::BadSelection},
    {"out of range", FC::OutOfRange},
    {"invalid file name", FC::InvalidName},
    {"invalid frame", FC::InvalidFrame},
    // A receiver's refusal of what its sender sent (a frame it cannot read, a chunk that does not
    // decode, FEC datagrams of no chunk of the file): the same bytes would be refused again.
    {"bad_frame", FC::InvalidFrame},
    {"no files to send", FC::Empty},
    {"nothing selected", FC::Empty},
    {"too many name collisions", FC::NameCollisions},
    {"fingerprint changed", FC::FingerprintChanged},
    {"io_error", FC::Io},
    {"io error", FC::Io},
    {"in use", FC::CodeInUse},
    {"plan limit", FC::PlanLimit},
    {"401 unauthorized", FC::AuthRequired},
    {"unauthorized", FC::AuthRequired},
    {"not authorized", FC::AuthRequired},
    {"not signed in", FC::AuthRequired},
    {"session expired", FC::AuthRequired},
    {"security code", FC::SasRejected},
    {"sas not confirmed", FC::SasRejected},
    {"sas was not confirmed", FC::SasRejected},
    // Hub refusals and settings that no retry can mend: each text also holds "signal", which
    // would otherwise make it transient.
    {"signal dial: bad url", FC::Unknown},
    {"unsupported url scheme", FC::Unknown},
    {"did not answer the opening handshake", FC::Unknown},
    {"code too long", FC::Unknown},
    {"code is too short", FC::Unknown},
    {"no nilvo hub answers", FC::Unknown},
    // Peers whose transports are forced apart never meet, however often they try.
    {"forced transport must match", FC::Unknown},
    // Nor do sides whose route settings leave no route open to both (the text names "QUIC").
    {"no route is open to both", FC::Unknown},
}};

// Between the tables.
constexpr Row kRateLimit{"rate limit", FC::RateLimited};

// Tried last, in order.
constexpr std::array<Row, 25> kSecond{{
    {"connection lost", FC::ConnectionLost},
    {"connection closed", FC::ConnectionLost},
    {"connection reset", FC::ConnectionLost},
    {"reset by peer", FC::ConnectionLost},
    {"aborted", FC::ConnectionLost},
    {"closed before peer", FC::ConnectionLost},
    {"timed out", FC::Timeout},
    {"timeout", FC::Timeout},
    {"quic", FC::Quic},
    {"no incoming", FC::Quic},
    {"broken pipe", FC::ConnectionLost},
    {"incomplete transfer", FC::IncompleteTransfer},
    {"peer gone", FC::PeerGone},
    {"peer error", FC::PeerError},
    {"control closed", FC::ControlStream},
    {"read select", FC::ControlStream},
    {"read resume", FC::ControlStream},
    {"read hello", FC::ControlStream},
    {"read catalog", FC::ControlStream},
    {"send catalog", FC::ControlStream},
    {"send hello", FC::ControlStream},
    {"send resume", FC::ControlStream},
    {"send select", FC::ControlStream},
    {"signal", FC::Signal},
    {"eof", FC::Eof},
}};

constexpr std::array<std::string_view, 27> kNames{
    "HashMismatch",   "BadManifest",        "VersionMismatch", "BadCatalog",
    "BadSelection",   "OutOfRange",         "InvalidName",     "InvalidFrame",
    "Empty",          "NameCollisions",     "FingerprintChanged", "Io",
    "CodeInUse",      "PlanLimit",          "AuthRequired",    "SasRejected",
    "ConnectionLost", "Timeout",            "Quic",            "PeerError",
    "PeerGone",       "IncompleteTransfer", "ControlStream",   "Signal",
    "Eof",            "RateLimited",        "Unknown",
};

}  // namespace

FailureClass classify_failure(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto holds = [&](std::string_view needle) {
    return folded.find(needle) != std::string::npos;
  };
  for (const auto& [needle, cls] : kFirst) {
    if (holds(needle)) return cls;
  }
  if (holds(kRateLimit.first)) return kRateLimit.second;
  for (const auto& [needle, cls] : kSecond) {
    if (holds(needle)) return cls;
  }
  return FC::Unknown;
}

std::string_view failure_class_name(FailureClass c) {
  const auto n = static_cast<std::size_t>(c);
  return n < kNames.size() ? kNames[n] : kNames.back();
}

}  // namespace nilvo::core
