#pragma once
// The desktop's own file and folder dialog (Linux stand-in for the Windows Forms dialogs).
//
// The first of these that is there shows it:
//   1. NILVO_PICKER_CMD (tests): the program is run with "files" or "folders" and prints the
//      chosen paths one a line (as zenity and kdialog do);
//   2. the desktop portal's FileChooser (org.freedesktop.portal.FileChooser.OpenFile) on the
//      session bus, when the bus is named in the environment and the portal is on it;
//   3. zenity, then kdialog, when a display is named in the environment and the program is on
//      PATH.
// Otherwise the error "no native file dialog available". Blocking: the call returns when the
// user has closed the dialog; a cancelled dialog prints nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::platform {

inline constexpr std::string_view kNoFileDialogText = "no native file dialog available";
inline constexpr std::string_view kLineFeedNameText =
    "a chosen name holds a line feed, which the file dialog cannot report: rename it first";
inline constexpr std::string_view kNulNameText =
    "the file dialog reported a name holding a NUL character, which no file name can hold";

// The chosen absolute paths (none when cancelled). `folders`: one folder; otherwise one or more
// files. `title`: the dialog's title; empty: "nilvo - choose file(s) to send" for files, "nilvo -
// choose a folder" for a folder. The portal's paths are taken as it lists them; a program's
// output by dialog_lines. Errors: kNoFileDialogText, kLineFeedNameText, kNulNameText, or "start
// <program>: <system error>".
std::expected<std::vector<std::string>, std::string> run_file_dialog(bool folders, std::string_view title = {});

// Closes every dialog that is open (a program's is ended, the portal's wait given up: each call
// returns as if cancelled) and lets no other open, so that a program that is stopping does not
// wait for the user to answer one.
void close_file_dialogs();

// A dialog program's output, one absolute path a line ("\r\n" taken as "\n", blank lines
// skipped): the lines, none for empty output. A line that is not an absolute path is what a name
// holding a line feed prints: kLineFeedNameText, never a path guessed from the pieces. A line
// holding a NUL names no file (no name can hold one): kNulNameText, the whole pick refused.
std::expected<std::vector<std::string>, std::string> dialog_lines(std::string_view output);

// The save form of the same dialogs, with a suggested file name and one filter (its name and
// the extension without the dot): the chosen path, none when cancelled. NILVO_PICKER_CMD is run
// with "save" and the suggested name. Errors as run_file_dialog's.
std::expected<std::optional<std::string>, std::string> run_save_dialog(std::string_view suggested,
                                                                       std::string_view filter_name,
                                                                       std::string_view extension);

// The full path of `program` in the first folder of PATH that holds it as an executable file;
// none when no folder does.
std::optional<std::string> system_tool_path(std::string_view program);

// A file:// URI's path, percent-decoded; nothing for another scheme or a remote host.
std::expected<std::string, std::string> path_from_file_uri(std::string_view uri);

}  // namespace nilvo::platform
