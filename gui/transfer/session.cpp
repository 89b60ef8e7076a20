#include "gui/transfer/session.hpp"

#include "agent/progress/bandwidth_throttle.hpp"
#include "agent/recv/receiver_session.hpp"
#include "agent/sink/sink.hpp"
#include "core/code.hpp"
#include "gui/app/format.hpp"
#include "gui/app/hooks.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/resume_on_start.hpp"
#include "gui/app/send_list.hpp"
#include "gui/transfer/roads.hpp"
#include "runtime/blocking_pool.hpp"
#include "transport/cert.hpp"
#include "transport/tls_policy.hpp"

namespace nilvo::gui {

namespace asio = boost::asio;

agent::ConnConfig session_conn_config(const SettingsMirror& s, std::uint8_t role, bool lan) {
  agent::ConnWords words;
  words.interfaces = s.selected_ifaces;
  words.bandwidth_mbps = s.bandwidth_mbps;
  words.relay = s.relay;
  words.no_fallback = s.no_fallback;
  words.multiconnect = s.multiconnect;
  words.allow_fanout = s.allow_fanout;
  words.force_turn = s.force_turn;
  words.lan = lan;
  agent::ConnConfig c = role == 0 ? agent::host_conn_config(words) : agent::join_conn_config(words);
  c.transport = s.transport <= 2 ? static_cast<agent::TransportKind>(s.transport) : agent::TransportKind::Auto;
  c.cipher = transport::cipher_pref_from_byte(s.cipher);
  return c;
}

bool write_transfer(TransferShared& shared, std::uint64_t session, const std::function<void(TransferState&)>& change,
                    const std::function<void()>& repaint) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.value.session != session) return false;
    change(shared.value);
  }
  if (repaint) repaint();
  return true;
}

namespace {

// Whether the waiting accepted offer fits this start (a tagged start takes it over).
bool takes_accepted_offer(const GuiApp& app, std::uint8_t role) {
  if (!app.pending_room) return false;
  if (app.pending_room->incoming) {
    return role == 1 && (app.code_field.empty() || app.code_field.starts_with("t#"));
  }
  return role == 0 && app.accepted_offer_armed && !app.queue_mode;
}

// What is wrong with a typed receive code, in the form's words; none when the hub can take it.
std::optional<std::string> receive_code_refusal(std::string_view code) {
  const auto fault = core::check_room_code(code, core::RoomCodeRule::Strict);
  if (!fault) return std::nullopt;
  switch (*fault) {
    case core::RoomCodeFault::BadCharacter: return tr("form.code_bad_characters");
    case core::RoomCodeFault::TooLong:
      return fill_placeholder(tr("form.code_too_long"), "{n}", std::to_string(core::kMaxRoomCodeLength));
    case core::RoomCodeFault::TooShort:
      return fill_placeholder(tr("form.code_min"), "{n}", std::to_string(core::MIN_ROOM_CODE_LEN));
    case core::RoomCodeFault::TagToken: break;  // not a fault of the strict form
  }
  return std::nullopt;
}

}  // namespace

bool start_gui_session(GuiApp& app) {
  if (transfer_busy(*app.transfer_shared)) {
    app.add_notice(tr("conflict.already_running"));
    return false;
  }
  const auto role = static_cast<std::uint8_t>(app.selected_tab);
  if (role > 1) return false;
  if (role == 0 && (!app.send_list || agent::catalog_file_list(*app.send_list).empty())) return false;
  // A typed code the hub cannot take and a save folder that cannot be one are said before any
  // peer is bothered (a folder that does not exist yet is made when the first file comes).
  if (role == 1 && !takes_accepted_offer(app, role) && !app.code_field.starts_with("t#")) {
    if (auto refusal = receive_code_refusal(app.code_field)) {
      app.add_notice(std::move(*refusal));
      return false;
    }
  }
  if (role == 1) {
    if (auto refusal = agent::destination_folder_refusal(app.settings.out_dir)) {
      app.add_notice(fill_placeholders(tr("client.save_to_unusable"),
                                       {{"{folder}", app.settings.out_dir}, {"{reason}", disk_fault_words(*refusal)}}),
                     std::string(kSaveFolderTopic));
      return false;
    }
    // A receive goes into a folder that can take it: an earlier refusal no longer holds.
    app.withdraw_notices(kSaveFolderTopic);
  }

  // A receive started: the one kept from before is superseded (resumed by this, or let go).
  if (role == 1) forget_interrupted_receive(app);
  bool lan = app.lan_request;
  bool fanout = true;
  std::shared_ptr<tag::TagPeerTable::Registration> tag_peer;
  if (takes_accepted_offer(app, role)) {
    PendingRoom offer = std::move(*std::exchange(app.pending_room, std::nullopt));
    if (!offer.incoming) app.accepted_offer_armed = false;
    app.code_field = offer.room;
    tag_peer = std::make_shared<tag::TagPeerTable::Registration>(
        tag::TagPeerTable::set_pending_tag_peer(app.tag_peer_cell, offer.room, offer.peer_tag, offer.offer_id));
    app.offer_context->set(std::move(offer));
    lan = false;
    fanout = false;
  } else {
    app.offer_context->set(std::nullopt);
    if (role == 0 && !app.queue_mode) {
      app.code_field = app.settings.gen_words ? core::gen_word_code() : core::gen_pairing_code();
    }
  }
  app.session_role = role;
  app.session_lan = lan;

  std::uint64_t session = 0;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    app.transfer_shared->value = started_transfer_state(app.transfer_shared->value.session);
    app.transfer_shared->value.started_at = app.services.clock().now();
    if (role == 1) app.transfer_shared->value.save_folder = app.settings.out_dir;
    session = app.transfer_shared->value.session;
  }
  app.transfer_progress = agent::make_transfer_progress();
  transport::set_cipher_pref(transport::cipher_pref_from_byte(app.settings.cipher));
  agent::set_bandwidth_limit(*app.transfer_progress, agent::host_bandwidth_cap(app.settings.bandwidth_mbps));
  // The shell's rate meter starts again with the session.
  app.speed_ewma = 0;
  app.rate_samples.clear();
  app.rate_start.reset();
  app.rate_start_bytes = 0;
  app.transfer_secs.reset();
  app.avg_rate = 0;

  auto channels = agent::join_channels();
  SessionInputs in{
      .role = role,
      .config = session_conn_config(app.settings, role, lan),
      .signal_url = app.settings.signal,
      .code = app.code_field,
      .out_dir = app.settings.out_dir,
      .compress = agent::CompressSetting{static_cast<agent::CompressCodec>(std::min<std::uint8_t>(app.settings.compress_codec, 2)),
                                         static_cast<agent::CompressLevel>(std::min<std::uint8_t>(app.settings.compress_level, 2))},
      .lan = lan,
      .progress = app.transfer_progress,
      .transfer = app.transfer_shared,
      .session = session,
      .host = app.send_list,
      .repaint = [repaint = app.services.repaint] {
        if (repaint) repaint->request();
      },
      .http = app.services.http,
      .requests = std::move(channels.request_rx),
      .pauses = std::move(channels.pause_rx),
      .web_seed_integration = role == 0 ? app.settings.web_seed_s3 : std::string(),
      .send_paths = role == 0 ? send_file_paths(app) : std::vector<std::string>(),
      .mirror = s3_mirror_files(),
      .offer = app.offer_context,
      .report_offer = tag_offer_report(app.settings.signal, app.services.http),
      .tag_peer = std::move(tag_peer),
  };
  if (!fanout) in.config.allow_fanout = false;
  // The previous senders go (closing a finished session's channels), and the previous task's
  // handle with them: dropping it lets a finished task go, it never aborts one.
  app.session_tx = std::move(channels.requests);
  app.session_tx2 = std::move(channels.pauses);
  app.session_task.reset();
  if (app.services.runtime) app.session_task = app.services.runtime->spawn(gui_session_task(std::move(in)));
  return true;
}

asio::awaitable<void> gui_session_task(SessionInputs in) {
  if (in.role == 0) {
    // The hosting road makes its own identity.
    auto sending = run_sending_road(std::move(in));
    co_await std::move(sending);
    co_return;
  }
  if (in.role != 1) co_return;
  auto making = runtime::run_blocking([] { return transport::self_signed_cert(); });
  auto cert = co_await std::move(making);
  if (!cert) {
    const std::string text = fill_placeholder(tr("status.identity_error"), "{error}", cert.error());
    write_transfer(*in.transfer, in.session, [&](TransferState& s) {
      s.phase = kPhaseFailed;
      s.status_line = text;
    }, in.repaint);
    co_return;
  }
  auto receiving = run_receiving_road(std::move(in), std::move(*cert));
  co_await std::move(receiving);
}

std::optional<std::string> files_left_notice(GuiApp& app) {
  if (app.session_role != 1) return std::nullopt;
  agent::ReceiveViewStatePtr files;
  std::string folder;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
    folder = app.transfer_shared->value.save_folder;
  }
  if (!files) return std::nullopt;
  std::size_t left = 0, asked = 0;
  {
    std::lock_guard lock(files->mutex);
    for (const auto& r : files->rows) {
      const bool waiting = r.state == agent::ReceiveRowState::Downloading || r.state == agent::ReceiveRowState::Paused;
      left += waiting ? 1 : 0;
      asked += waiting || r.state == agent::ReceiveRowState::Saved ? 1 : 0;
    }
  }
  // One file cut off is the partial's own notice.
  if (left < 2) return std::nullopt;
  return fill_placeholders(tr("client.files_left"),
                           {{"{left}", std::to_string(left)}, {"{n}", std::to_string(asked)}, {"{dir}", folder}});
}

std::optional<KeptPartial> partial_kept_notice(GuiApp& app) {
  if (app.session_role != 1) return std::nullopt;
  const std::uint64_t total = app.transfer_progress->total_bytes.load();
  const std::uint64_t done = app.transfer_progress->done_bytes.load();
  if (total == 0 || done == 0 || done >= total) return std::nullopt;
  agent::ReceiveViewStatePtr files;
  std::string folder;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    if (app.transfer_shared->value.phase != kPhaseRunning && app.transfer_shared->value.phase != kPhaseConnecting) {
      return std::nullopt;
    }
    files = app.transfer_shared->value.files;
    folder = app.transfer_shared->value.save_folder;
  }
  if (!files) return std::nullopt;
  std::string name;
  {
    std::lock_guard lock(files->mutex);
    for (const auto& r : files->rows) {
      if (r.state != agent::ReceiveRowState::Downloading) continue;
      name = r.rel_path.empty() ? r.name : r.rel_path;
      break;
    }
  }
  if (name.empty()) return std::nullopt;
  std::string notice = fill_placeholders(tr("client.partial_kept"), {{"{name}", name},
                                                                      {"{pct}", std::to_string(overall_percent(done, total))},
                                                                      {"{dir}", folder}});
  return KeptPartial{std::move(name), std::move(folder), std::move(notice)};
}

void disconnect_session(GuiApp& app) {
  // A file cut off mid-way stays partly received where it was going: the user is told where and
  // how to go on, until a receive into that folder saves it.
  if (auto partial = partial_kept_notice(app)) {
    app.add_notice(partial->notice);
    app.transfer_views.kept_partials.push_back(std::move(*partial));
  }
  // Files asked for and not received yet are told, and kept for the next start: the user stopped
  // the receive (Disconnect), or closed the window under it.
  if (auto left = files_left_notice(app)) {
    std::string folder;
    {
      std::lock_guard lock(app.transfer_shared->mutex);
      folder = app.transfer_shared->value.save_folder;
    }
    app.add_notice(std::move(*left), std::string(kFilesLeftTopic) + folder);
  }
  remember_interrupted_receive(app, !app.quit_after_stop);
  app.session_tx.reset();
  app.session_tx2.reset();
  if (auto task = std::exchange(app.session_task, std::nullopt)) task->abort();
  empty_sas_queue(app);  // each waiting question sees no answer; its dialog goes
  app.offer_context->set(std::nullopt);  // the aborted task's tag peer entry went with its frame
  std::lock_guard lock(app.transfer_shared->mutex);
  auto& s = app.transfer_shared->value;
  s.phase = kPhaseDone;
  s.status_line = tr("status.disconnected_msg");
  s.ended_by_user = true;
  s.ended_at = app.services.clock().now();
  s.peer_wait_until.reset();
  s.waiting_since.reset();
  ++s.session;  // what the aborted task still writes is dropped
}

bool request_file_download(GuiApp& app, agent::DownloadRequest indices) {
  if (!app.session_tx) return false;
  const bool sent = app.session_tx->try_send(indices).has_value();
  // A dropped request leaves its rows as they were (they can be asked for again).
  agent::ReceiveViewStatePtr files;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
  }
  if (sent && files && !(indices.size() == 1 && indices[0] == agent::kSpeedTestRequest)) {
    std::lock_guard lock(files->mutex);
    for (auto i : indices) {
      if (i < files->rows.size() && files->rows[i].state != agent::ReceiveRowState::Saved) {
        files->rows[i].state = agent::ReceiveRowState::Downloading;
      }
    }
  }
  return sent;
}

bool request_pause(GuiApp& app) {
  if (!app.session_tx2) return false;
  return app.session_tx2->try_send(agent::PauseRequest{}).has_value();
}

bool request_pause_all(GuiApp& app) {
  if (!app.session_tx2) return false;
  return app.session_tx2->try_send(agent::PauseRequest{nullptr, true}).has_value();
}

}  // namespace nilvo::gui
