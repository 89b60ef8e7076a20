#pragma once
// POST /api/host/upload?name=<file name>: the bytes of a file dropped on the page, streamed into
// a folder of its own in this daemon's staging folder (webd/transfers/staging.hpp),
// <16 hex digits>/<name>, in blocks of 4 MiB written on the blocking pool, and recorded as
// picked. Reply {"items":[{"isDir":false,"name":...,"path":...}]}.
//
//   400 the query reader's text       `name` missing or given twice
//   403 "missing or invalid CSRF token"  (before any byte of the body is read)
//   400 "bad file name"               empty after trimming, over 255 bytes, "." or "..", not
//                                     UTF-8, a control character or one of " * / : < > ? \ |
//   507 "staging: not enough free disk space (1 GiB must stay free)"
//                                     the declared length, or the bytes so far, would leave
//                                     less than 1 GiB free where the file is staged
//   500 "staging: <system error>"     a folder or the file cannot be made
//   400 "upload interrupted"          the body broke off, or a write failed (a full disk)
//   500 "staging: flush failed"
// A failed upload (or one whose handler is dropped) leaves nothing behind: its folder goes.

#include "webd/shell/routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

inline constexpr std::uint64_t kStagingReserve = 1ull << 30;
inline constexpr std::string_view kStagingFullText = "staging: not enough free disk space (1 GiB must stay free)";

// The accepted (trimmed) name, or nothing.
std::optional<std::string> accepted_drop_name(std::string_view name);

void add_drop_upload_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
