/*
 * Draws the page with the two large Send and Receive buttons, the cards above them and the short
 * guides below, and the footer with its start-up checkbox. Small functions without any drawing
 * decide what is shown: whether an interface looks like a VPN, whether the clipboard holds a code,
 * how wide the buttons are and where a long line breaks. The drawing functions gather clicks in
 * local flags and act on them once their widgets are done, by changing the record or calling the
 * session and page functions. Receive can go further than a change of page and start a session at
 * once.
 */
#include "gui/views/transfer/start_page.hpp"

#include "core/code.hpp"
#include "core/text.hpp"
#include "gui/app/icon.hpp"
#include "gui/app/record.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/session.hpp"
#include "gui/views/transfer/transfer_page.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "platform/browser_launch.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <array>

namespace nilvo::gui {

namespace {

// Looked for anywhere in a name that was lower-cased first, so an entry with a capital letter
// would never match.
constexpr std::array<std::string_view, 12> kVpnWords = {"vpn",     "warp",      "cloudflare", "wintun",
                                                        "wireguard", "tailscale", "nordlynx",  "mullvad",
                                                        "openvpn", "zerotier",  "hamachi",    "hotspotshield"};
// Too short to search for inside a name: these count only at its start and with nothing but digits
// after them.
constexpr std::array<std::string_view, 4> kVpnPrefixes = {"wg", "utun", "tun", "tap"};

bool prefix_and_digits(std::string_view name) {
  for (auto prefix : kVpnPrefixes) {
    // The name must be longer than the prefix, because all_of is true for an empty rest and a bare
    // "tun" would otherwise pass. So "wg0" and "utun3" match, while "tun" and "tunnel1" do not.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const auto rest = name.substr(prefix.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

// Takes capitals and the digits 2 to 7, so a lower-case letter, a blank or any of 0, 1, 8 and 9
// rules the text out.
bool base32_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

bool word_phrase(std::string_view s) {
  // Eleven hyphens part twelve words, the least accepted. This test also turns away an empty text
  // before front() and back() are called on it.
  if (std::count(s.begin(), s.end(), '-') < 11) return false;
  // With no hyphen at either end and no two in a row, every word has at least one letter.
  if (s.front() == '-' || s.back() == '-' || s.find("--") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace

// Compares in lower case but returns the first match as the system spells it, since the warning
// card shows that name.
std::optional<std::string> vpn_adapter(const std::vector<agent::LocalInterface>& interfaces) {
  for (const auto& i : interfaces) {
    const std::string lower = core::ascii_lower(i.name);
    const bool word = std::any_of(kVpnWords.begin(), kVpnWords.end(),
                                  [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    if (word || prefix_and_digits(lower)) return i.name;
  }
  return std::nullopt;
}

// Returns a code only if the whole trimmed text is one; a code inside a sentence is not picked
// out. Null is accepted and means no code.
std::optional<std::string> clipboard_code(const char* clipboard) {
  if (clipboard == nullptr) return std::nullopt;
  // Trimmed before the length check, so a line break copied along with the code does not matter.
  // The text is only a view, hence the copy in the return.
  const std::string_view text = core::trim_unicode_space(clipboard);
  if (text.size() < core::MIN_ROOM_CODE_LEN || text.size() > core::kMaxRoomCodeLength) return std::nullopt;
  if (!base32_only(text) && !word_phrase(text)) return std::nullopt;
  return std::string(text);
}

// Two equal buttons with 20 points between them, centred. A width of 800 gives buttons of 260 and
// a lead of 130; 400 gives 190 and a lead of 0. Below 20 points the width would turn negative,
// which the lower bound of 0 prevents.
StartLayout start_layout(float available) {
  StartLayout l;
  l.button_width = std::max(0.0f, std::min((available - 20) / 2, 260.0f));
  l.lead = std::max(0.0f, (available - (2 * l.button_width + 20)) / 2);
  l.side_by_side = available >= 720;
  return l;
}

// Goes by the running session first and by the selected tab only without one. A tab other than 0
// and 1 has no label, and running_card then leaves the stop button out.
std::optional<std::string> start_stop_label(const GuiApp& app) {
  const std::uint8_t tab = app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
  if (tab == 0) return tr("host.stop");
  if (tab == 1) return tr("client.disconnect");
  return std::nullopt;
}

// The page changes in every case. A session starts only when none is running, a folder for
// received files is set and the clipboard holds a code; otherwise the code field keeps what it
// had.
void receive_from_start(GuiApp& app, bool busy, const char* clipboard) {
  switch_tab(app, Page::Receive);
  if (busy || app.settings.out_dir.empty()) return;
  auto code = clipboard_code(clipboard);
  if (!code) return;
  // start_gui_session is given nothing but the record, so the code has to be in its field before
  // the call.
  app.code_field = std::move(*code);
  start_gui_session(app);
}

// Returns byte offsets into `text` rather than copies, so the caller must draw from the same
// string. An empty text gives no lines.
std::vector<CentredLine> centred_lines(std::string_view text, float size, float width) {
  ImFont* font = toolkit::tk().fonts.at(size);
  // The wrapping function takes a scale and not a size: size 13 on a font whose FontSize is 26 is
  // a scale of 0.5.
  const float scale = size / font->FontSize;
  const char* const start = text.data();
  const char* const stop = start + text.size();
  auto width_of = [&](const char* b, const char* e) { return font->CalcTextSizeA(size, FLT_MAX, 0, b, e).x; };
  std::vector<CentredLine> out;
  for (const char* at = start; at < stop;) {
    const char* brk = font->CalcWordWrapPositionA(scale, at, stop, width);
    // Without a step forward here the loop would never end. Stepping by the decoded length keeps a
    // multi-byte UTF-8 character in one piece.
    if (brk <= at) {  // a word wider than the page: its first character, whole
      unsigned int c = 0;
      brk = at + std::max(1, ImTextCharFromUtf8(&c, at, stop));
    }
    // Blanks at the break are left out of the measured line, as they would push it off centre.
    const char* end = brk;
    while (end > at && (end[-1] == ' ' || end[-1] == '\n')) --end;
    out.push_back({static_cast<std::size_t>(at - start), static_cast<std::size_t>(end - start),
                   std::max(0.0f, (width - width_of(at, end)) / 2)});
    at = brk;
    while (at < stop && (*at == ' ' || *at == '\n')) ++at;
  }
  return out;
}

namespace {

// The invisible button takes the space and the click, and the face is painted over its rectangle.
// Icon and title are centred on heights 46 and 86 below the top, whereas the caption's 104 is its
// upper edge, so a wrapped caption grows downwards.
bool big_action_button(const char* id, ImVec2 size, const char* icon, const std::string& title,
                       const std::string& caption) {
  const auto& palette = toolkit::tk().palette;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(id, size);
  const bool hovered = ImGui::IsItemHovered();
  toolkit::trace_last_item("button", title);
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  dl.AddRectFilled(a, b, (hovered ? palette.hovered.weak_fill : palette.faint_bg).u32(), 8);
  // The accent is the theme's selection fill (the selection stroke is the text drawn on it: white).
  dl.AddRect(a, b, (hovered ? palette.selection_fill : palette.inactive.bg_stroke.color).u32(), 8, 0, 1.4f);
  const float cx = (a.x + b.x) / 2;
  auto centred = [&](float size_pt, float y, ImU32 colour, const std::string& text, float wrap) {
    ImFont* font = toolkit::tk().fonts.at(size_pt);
    const ImVec2 extent = font->CalcTextSizeA(size_pt, FLT_MAX, wrap, text.c_str());
    dl.AddText(font, size_pt, ImVec2(cx - extent.x / 2, y), colour, text.c_str(), nullptr, wrap);
  };
  ImFont* icon_font = toolkit::tk().fonts.at(34);
  const ImVec2 icon_extent = icon_font->CalcTextSizeA(34, FLT_MAX, 0, icon);
  dl.AddText(icon_font, 34, ImVec2(cx - icon_extent.x / 2, a.y + 46 - icon_extent.y / 2), palette.selection_fill.u32(), icon);
  ImFont* title_font = toolkit::tk().fonts.at(19);
  const ImVec2 title_extent = title_font->CalcTextSizeA(19, FLT_MAX, 0, title.c_str());
  dl.AddText(title_font, 19, ImVec2(cx - title_extent.x / 2, a.y + 86 - title_extent.y / 2), palette.text.u32(), title.c_str());
  // Keeps 14 points free at each side: a button 260 wide wraps its caption at 232.
  centred(13, a.y + 104, palette.noninteractive.fg_stroke.color.u32(), caption, size.x - 28);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// A text that fits is an ordinary label moved right by half the free room. A longer one is broken
// by centred_lines and painted line by line.
void start_centred_label(const std::string& text, float size, bool strong) {
  ImFont* font = toolkit::tk().fonts.at(size);
  const float w = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str()).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  if (w <= avail) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - w) / 2);
    toolkit::label(text, size, strong);
    return;
  }
  // A line longer than the page (a narrow window, a longer language) wraps rather than runs
  // off the right edge, each of its lines centred as the one line would be.
  const auto lines = centred_lines(text, size, avail);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImU32 colour = strong ? ImGui::GetColorU32(ImGuiCol_Text) : toolkit::tk().palette.noninteractive.fg_stroke.color.u32();
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines follow each other at a distance equal to the font size, and the stored offsets select
    // each line's bytes without a copy.
    dl.AddText(font, size, ImVec2(at.x + lines[i].offset, at.y + static_cast<float>(i) * size), colour,
               text.c_str() + lines[i].begin, text.c_str() + lines[i].end);
  }
  // Painting on the draw list takes up no layout space, so this reserves it: three lines at size
  // 14 take 42 points. It is also the item that the trace call after it refers to.
  ImGui::Dummy(ImVec2(avail, static_cast<float>(lines.size()) * size));
  toolkit::trace_last_item("label", text);
}

void bullet_line(const char* key) { wrapped_label("\u2022 " + tr(key), 14, false); }

void section_header(GuiApp& app, const char* title, const char* link_text, const char* address) {
  toolkit::label(tr(title), toolkit::kBodySize);
  ImGui::SameLine();
  if (toolkit::link(tr(link_text))) open_start_link(app, address);
  vgap(2);
}

void how_it_works(GuiApp& app) {
  section_header(app, "start.how_title", "start.how_link", kTutorialPage);
  bullet_line("start.step1");
  bullet_line("start.step2");
  bullet_line("start.step3");
  if (toolkit::link(tr("start.more_link"))) open_start_link(app, kSecurityPage);
}

// The application icon at 36 x 36 points (the letter on the accent stands in before the window
// made its texture), 12 points, the title at 28 points; the row centred.
void title_row(GuiApp& app) {
  const std::string title = tr("start.title");
  ImFont* font = toolkit::tk().fonts.at(28);
  const float title_width = font->CalcTextSizeA(28, FLT_MAX, 0, title.c_str()).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // Icon, gap and title are centred as one block: with 600 points available and a title of 200,
  // the row of 248 starts 176 points in. A title too long for the page starts at the left edge.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - (36 + 12 + title_width)) / 2));
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + 36, min.y + 36);
  // Reserves the icon's square in the layout; the picture or the letter is then painted into it.
  ImGui::Dummy(ImVec2(36, 36));
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  if (const std::optional<ImTextureID> icon = app_icon_texture(app)) {
    dl.AddImageRounded(*icon, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 255), 8);
  } else {
    dl.AddRectFilled(min, max, toolkit::tk().palette.selection_fill.u32(), 8);
    ImFont* letter = toolkit::tk().fonts.at(22);
    const ImVec2 size = letter->CalcTextSizeA(22, FLT_MAX, 0, "N");
    dl.AddText(letter, 22, ImVec2(min.x + (36 - size.x) / 2, min.y + (36 - size.y) / 2), IM_COL32_WHITE, "N");
  }
  toolkit::trace_rect("image", "start-icon", min, max);
  ImGui::SameLine(0, 12);
  // The title's line centred on the icon.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (36 - font->FontSize) / 2));
  toolkit::label(title, 28, true);
}

void start_tips(GuiApp& app) {
  section_header(app, "start.tips_title", "start.tips_link", kTipsPage);
  for (const char* key : {"start.vpn_note", "start.tip_transport", "start.tip_multiconnect", "start.tip_tests",
                          "start.tip_firewall", "start.tip_compress"}) {
    bullet_line(key);
  }
}

void running_card(GuiApp& app) {
  const auto stop = start_stop_label(app);
  // Set inside the card's body and acted on after the card is finished, so that neither action
  // runs in the middle of drawing it.
  bool activity = false, stopping = false;
  card("start_session", 8, [&] {
    session_dot();
    ImGui::SameLine();
    toolkit::label(tr("start.session_running"), toolkit::kBodySize);
    ImGui::SameLine();
    activity = toolkit::button(tr("activity.open"));
    if (stop) {
      ImGui::SameLine();
      stopping = toolkit::button(*stop);
    }
  }, 12);
  vgap(10);
  if (activity) open_activity(app);
  // This only opens the confirmation; the session goes on until that is answered.
  if (stopping) app.stop_confirm_open = true;
}

void vpn_card(GuiApp& app, const std::string& name) {
  bool dismiss = false;
  card("start_vpn", 8, [&] {
    ImGui::PushStyleColor(ImGuiCol_Text, kVpnWarningColour.vec4());
    toolkit::label("\u26a0", toolkit::kBodySize);
    // Each colour is popped right after its label, so the button and the body text keep their
    // usual colours.
    ImGui::PopStyleColor();
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.warning.vec4());
    toolkit::label(fill_placeholder(tr("start.vpn_detected"), "{name}", name), toolkit::kBodySize);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    dismiss = toolkit::button(tr("common.dismiss"));
    wrapped_label(tr("start.vpn_detected_body"), toolkit::kSmallSize, false);
  }, 12);
  vgap(10);
  // start_page tests this flag before it looks through the interfaces, so a dismissed warning also
  // spares the search.
  if (dismiss) app.vpn_warning_dismissed = true;
}

}  // namespace

// The cards and notices come first and push the rest of the page down; without them the title
// stands near the top.
void start_page(GuiApp& app, bool busy, float usable_height) {
  if (busy) running_card(app);
  if (!app.vpn_warning_dismissed) {
    if (auto name = vpn_adapter(app.interfaces)) vpn_card(app, *name);
  }
  // The page a window opens on when its settings cannot be read (a profile locked with its key
  // service out of reach): what the window has to say is told here too, not only behind Send.
  notices_panel(app);
  // Five hundredths of the height, but at least 6 points: 800 gives 40, while 100 would give 5 and
  // gets 6.
  vgap(std::max(0.05f * usable_height, 6.0f));
  title_row(app);
  start_centred_label(tr("start.tagline"), toolkit::kBodySize, false);
  vgap(20);
  const StartLayout l = start_layout(ImGui::GetContentRegionAvail().x);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + l.lead);
  const bool send = big_action_button("##start_send", ImVec2(l.button_width, 160), "\u2b06", tr("lan.send"),
                                      tr("start.send_caption"));
  ImGui::SameLine(0, 20);
  const bool receive = big_action_button("##start_receive", ImVec2(l.button_width, 160), "\u2b07", tr("lan.receive"),
                                         tr("start.receive_caption"));
  // Handled after both buttons are drawn, so a click on Send does not keep Receive from being
  // drawn in that frame. The clipboard is read only on a click on Receive.
  if (send) show_send_page(app);
  if (receive) receive_from_start(app, busy, ImGui::GetClipboardText());
  vgap(10);
  start_centred_label(tr("start.drop_hint"), toolkit::kSmallSize, false);
  vgap(16);
  if (l.side_by_side) {
    // Two columns with 28 points between them: a page of 828 gives 400 each.
    const float column = (ImGui::GetContentRegionAvail().x - 28) / 2;
    // The group turns the whole column into one item, so SameLine puts the second column beside
    // its top and not beside its last line.
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
    how_it_works(app);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::SameLine(0, 28);
    ImGui::BeginGroup();
    // The wrap position is an x within the window and not a width, so it is worked out again from
    // where the second column starts.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
    start_tips(app);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
  } else {
    how_it_works(app);
    vgap(12);
    start_tips(app);
  }
}

// A browser that cannot be opened does not interrupt the page: the error is added as a notice.
void open_start_link(GuiApp& app, const char* address) {
  if (auto opened = platform::open_browser(address); !opened) app.add_notice(opened.error());
}

namespace {

// Beside the switch, once the start-up check found the firewall on: whether the exception is
// there (or being added), with its dot; hovering says what it is for, a click opens the
// firewall window.
void firewall_status_line(GuiApp& app) {
  // One copy serves the whole line, so that text and colour describe the same state.
  const FirewallState f = app.firewall_cell->copy();
  if (!f.checked || !f.enabled) return;
  // Busy is tested before rule_present, here and for the colour, so the line reads as being added
  // until that work ends, whether or not the rule is already there.
  const char* key = f.busy ? "firewall.adding" : f.rule_present ? "start.fw_ready" : "start.fw_action";
  const toolkit::Rgba colour = f.busy ? kFirewallAmber : f.rule_present ? kStateGreen : kStateRed;
  ImGui::SameLine();
  hgap(16);
  // Grouped so that hovering and clicking count for the dot and the text alike.
  ImGui::BeginGroup();
  state_dot(colour);
  ImGui::SameLine();
  toolkit::label(tr(key), toolkit::kBodySize, false);
  ImGui::EndGroup();
  toolkit::trace_last_item("firewall_line", tr(key));
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", tr("firewall.prompt").c_str());
  }
  if (ImGui::IsItemClicked()) app.show_firewall_window = true;
}

}  // namespace

void start_page_footer(GuiApp& app) {
  // The checkbox works on a copy, and the setting is written only in a frame where the user
  // changed it.
  bool show = app.settings.show_start_page;
  if (ImGui::Checkbox(tr("start.show_at_startup").c_str(), &show)) {
    app.settings.show_start_page = show;
    toolkit::tk().request_repaint(std::chrono::milliseconds(0));  // the settings step saves it then
  }
  toolkit::trace_last_item("checkbox", tr("start.show_at_startup"));
  firewall_status_line(app);
}

}  // namespace nilvo::gui
