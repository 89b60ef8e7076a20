#pragma once
// The pairing-code field of the form's "Code" row. On the receive tab the user types or pastes
// the sender's code (every white-space character an edit brings in is taken out at once; Paste
// puts the clipboard's text in, trimmed); on the send tab, before the send starts, a note stands
// in for the code and the code style for the next send is chosen (random characters or words);
// while a session runs the code is read-only, with Copy on the send tab. The field starts
// nothing: whether the code is long enough the page and the action bar judge. A pure model
// (code_field_model) and a thin draw (pairing_code_field).

#include "gui/app/record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui {

inline constexpr float kCodeCharWidth = 9;     // points per character, to estimate the rows
inline constexpr int kCodeMaxRows = 4;
inline constexpr float kCodeStyleWidth = 120;

struct CodeFieldModel {
  enum class Box : std::uint8_t { Note, Editable, ReadOnly };
  Box box = Box::Note;
  int rows = 1;
  bool copy = false;            // send tab, busy
  bool paste = false;           // receive tab
  bool paste_enabled = false;   // ... while not busy
  bool style = false;           // send tab: the code style choice
  bool style_enabled = false;   // ... while not busy
};

// The rows of the code box: the code's characters (not bytes) times 9 points over `width`,
// rounded up, limited to 1..4.
int code_box_rows(std::string_view code, float width);

CodeFieldModel code_field_model(bool is_send, bool busy, std::string_view code, float width);

// The hint of an empty receive field: "Code needs ≥ 26 characters." in the user's language.
std::string code_min_hint();

// What Paste makes of the clipboard: its text without white space at either end (the inner
// stays until the next edit); none when the clipboard holds no text, so nothing changes.
std::optional<std::string> pasted_code(const char* clipboard);

// Draws the field as one horizontal strip over app.code_field and app.settings.gen_words.
void pairing_code_field(GuiApp& app, bool is_send, bool busy, float width);

}  // namespace nilvo::gui
