/*
 * Turns one request into one native dialog and records what the user chose, which is what lets the
 * picked-path guard accept those paths later. The handler takes the dialog slot, runs the blocking
 * dialog on the pool, gets the printed paths back as entries, records them and only then replies,
 * so a page never holds a path that is still to be recorded. The busy flag and both picked sets
 * belong to the shared WebdState.
 */
#include "webd/transfers/picker.hpp"

#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "platform/file_picker.hpp"
#include "runtime/blocking_pool.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/transfers/picked_guard.hpp"

#include <filesystem>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;
namespace fs = std::filesystem;

namespace {

struct PickReq {
  std::string kind;
  static core::JsonResult<PickReq> read(const core::JsonNode& v) {
    PickReq r;
    auto ok = core::read_struct(v, {"PickReq"}, {core::required_field("kind", r.kind)});
    if (!ok) return std::unexpected(ok.error());
    return r;
  }
};

nlohmann::ordered_json items_json(const PickedPaths& picked) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& e : picked.entries)
    items.push_back({{"isDir", e.is_dir}, {"name", e.name}, {"path", e.path}, {"size", e.size}});
  nlohmann::ordered_json out{{"items", std::move(items)}};
  // What was chosen but is not there: the page says so instead of keeping what it had silently.
  if (!picked.missing.empty()) out["missing"] = picked.missing;
  return out;
}

// A folder enters both sets: require_picked_paths looks for the path itself, while a destination
// check accepts the folders in picked_dirs and what lies below them. A path that can no longer be
// canonicalised is left out without an error.
void record_entries(const WebdState& state, const std::vector<PickedEntry>& entries) {
  for (const auto& e : entries) record_picked(*state.picked_paths, e.path);
  for (const auto& e : entries)
    if (e.is_dir) record_picked(*state.picked_dirs, e.path);
}

}  // namespace

std::optional<DialogSlot> DialogSlot::take(std::shared_ptr<std::atomic<bool>> busy) {
  bool idle = false;
  // The exchange tests and sets the flag in one step, so of two simultaneous requests one gets the
  // slot and the other nothing.
  if (!busy->compare_exchange_strong(idle, true)) return std::nullopt;
  return DialogSlot(std::move(busy));
}

DialogSlot::~DialogSlot() {
  // A moved-from slot holds no pointer, so only the last holder frees the flag.
  if (busy_) busy_->store(false);
}

std::vector<PickedEntry> read_picker_output(const std::vector<std::string>& paths, std::vector<std::string>* missing) {
  std::vector<PickedEntry> out;
  for (const auto& printed : paths) {
    const std::string text = core::lossy_utf8(printed);
    const std::string_view line = core::trim_unicode_space(text);
    if (line.empty()) continue;
    const fs::path path{std::string(line)};
    if (!path.is_absolute()) continue;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      if (missing) missing->push_back(std::string(line));
      continue;
    }
    const bool dir = fs::is_directory(st);
    std::uint64_t size = 0;
    if (!dir) {
      // A size that cannot be read stays 0 and the entry is kept.
      const auto n = fs::file_size(path, ec);
      if (!ec) size = n;
    }
    // "/home/u/a.txt" gives the name "a.txt".
    const auto cut = line.find_last_of('/');
    PickedEntry e;
    e.path = std::string(line);
    e.name = std::string(cut == std::string_view::npos ? line : line.substr(cut + 1));
    e.size = size;
    e.is_dir = dir;
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<PickedPaths, std::string> native_pick(bool folders) {
  auto printed = platform::run_file_dialog(folders);
  if (!printed) return std::unexpected(printed.error());
  PickedPaths out;
  out.entries = read_picker_output(*printed, &out.missing);
  return out;
}

std::expected<std::vector<PickedEntry>, std::string> native_picker(bool folders) {
  auto picked = native_pick(folders);
  if (!picked) return std::unexpected(std::move(picked.error()));
  return std::move(picked->entries);
}

namespace {

asio::awaitable<net::Reply> pick_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<PickReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  // The body is read first, so a malformed one gets its own error before the token is looked at.
  // No dialog opens until both have passed.
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  // Lives in the coroutine frame, so each way out below frees the flag.
  auto slot = DialogSlot::take(state->picker_busy);
  if (!slot) co_return net::text_reply(http::status::conflict, kDialogBusyText);
  // Any other kind opens the file dialog, unknown words included.
  const bool folders = req->kind == "folders";
  auto picking = runtime::run_blocking([folders] { return native_pick(folders); });
  auto picked = co_await std::move(picking);
  if (!picked) co_return net::text_reply(http::status::internal_server_error, "file picker: " + picked.error());
  record_entries(*state, picked->entries);
  co_return net::json_reply(http::status::ok, items_json(*picked));
}

}  // namespace

void add_picker_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::post, "/api/pick", {
      [state](net::RequestContext& ctx) { return pick_handler(state, ctx); },
      BodyKind::Json});
}

}  // namespace nilvo::webd
