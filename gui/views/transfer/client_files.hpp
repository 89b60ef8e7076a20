#pragma once
// The receiver's file list on the receive tab: one row per file the sender offers (the receive
// rows of TransferShared), with Download, Pause and Resume per row and Download all. A pure model
// (client_files_model: what each row shows, from a copy of the rows), the requests the drawing
// gathered (ClientFilesActions, carried out by apply_client_files_actions after the list), and a
// thin draw (client_files_section).

#include "agent/recv/receive_view.hpp"
#include "agent/runner/receive_board.hpp"
#include "gui/app/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

// The list's scroll area is as high as its rows, this high at most.
inline constexpr float kClientFilesMaxHeight = 260;

// The directory part of a relative path and its indentation: 12 px per "/" (at most 6 counted),
// the text up to and including the last "/"; none for a path without "/".
struct PathPrefix {
  float indent = 0;
  std::string text;
};
std::optional<PathPrefix> path_prefix(std::string_view rel_path);

struct ClientFileView {
  enum class Status : std::uint8_t { Hashing, Downloading, Paused, Saved, Listed, Failed };
  Status status = Status::Listed;
  // hashing, the overall percent, "paused", the saved text, "not saved: " and why
  std::string status_text;
  std::optional<PathPrefix> prefix;
  std::string name;  // the name it was saved under when that is another than offered
  std::string hover;  // the relative path, else the name (with the offered name when renamed)
  std::string size;
};

struct ClientFilesModel {
  bool waiting = true;          // no rows yet: only the waiting label
  bool download_all_enabled = false;
  bool pause_all_enabled = false;  // a file is being received or waits its turn
  bool ended = false;           // the session ended: the rows stay, without their buttons
  bool all_saved = false;       // every row is saved: no header and no Download all
  // The whole of what was asked for: "3 of 52 files · 1.2 MB of 4.8 MB" (empty before a request).
  std::string overall;
  // The first file the destination could not take, said in words (empty without one).
  std::string failure;
  std::vector<ClientFileView> rows;
};

// What the list says over all its rows, without the rows' own views (`rows` left empty): what
// the list draws each frame whatever part of it is in view.
ClientFilesModel client_files_summary(const std::vector<agent::ReceiveFileRow>& rows,
                                      const agent::BoardTotals& totals = {}, bool ended = false);
// What one row shows; `percent`: the overall percent a downloading row shows.
ClientFileView client_file_view(const agent::ReceiveFileRow& row, int percent);

// The summary with every row's view. `totals`: the engine's whole of what was asked for;
// `ended`: the session is over (done, stopped or failed).
ClientFilesModel client_files_model(const std::vector<agent::ReceiveFileRow>& rows, int percent,
                                    const agent::BoardTotals& totals = {}, bool ended = false);

struct ClientFilesActions {
  std::optional<std::size_t> pause;
  std::optional<std::size_t> download;
  bool download_all = false;
  bool pause_all = false;  // the whole of what was asked for: the file received and the queue
};

// Carries out what the drawing asked, in order: the pause (a signal to the session, then the row
// marked paused), Pause all (a whole pause, then every row asked for marked paused), the
// download, then Download all (every row not pending and listed or paused).
void apply_client_files_actions(GuiApp& app, const std::vector<agent::ReceiveFileRow>& rows,
                                const ClientFilesActions& actions);

// Draws the list of the running receive session and carries out its requests.
void client_files_section(GuiApp& app);
// Whether the list draws anything now: rows of the sender's files, or a link up waiting for them.
bool client_files_shown(GuiApp& app);

}  // namespace nilvo::gui
