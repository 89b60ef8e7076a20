// The shell's own modal contents (hooks.hpp): texts and buttons from the catalogue, answers
// through the flags. The other modals' contents are their families' (the composition sets them).
#include "gui/app/hooks.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>

#include <algorithm>
#include <filesystem>

namespace nilvo::gui {

namespace {

constexpr float kBody = 15.0f;
constexpr float kWrap = 520.0f;
// The incoming offer's content column.
constexpr float kOfferWrap = 440.0f;

void body_text(const std::string& text, bool strong = true, float wrap = kWrap) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  toolkit::label(text, kBody, strong);
  ImGui::PopTextWrapPos();
}

// The dialog's Continue button.
void security_intro_continue(bool& go_on) {
  if (toolkit::button(tr("security.continue"))) go_on = true;
}

void security_intro_dialog(GuiApp&, std::uint8_t& choice, bool& go_on) {
  body_text(tr("security.intro"), false);
  static constexpr const char* kLevels[3][2] = {{"security.simple", "security.simple_hint"},
                                                {"security.standard", "security.standard_hint"},
                                                {"security.paranoid", "security.paranoid_hint"}};
  for (std::uint8_t i = 0; i < 3; ++i) {
    const std::string name = tr(kLevels[i][0]);
    if (ImGui::RadioButton((name + "##level").c_str(), choice == i)) choice = i;
    toolkit::trace_last_item("radio", name);
    ImGui::Indent(28);
    body_text(tr(kLevels[i][1]), false);
    ImGui::Unindent(28);
  }
  body_text(tr("security.sas_always"), false);
  security_intro_continue(go_on);
}

// Later, Decline, then Accept as the primary button: the answer is 3, 2 or 1.
void offer_dialog_buttons(OfferDecision& d) {
  if (toolkit::button(tr("offer.later"))) d = OfferDecision{true, 3};
  ImGui::SameLine();
  if (toolkit::button(tr("offer.decline"))) d = OfferDecision{true, 2};
  ImGui::SameLine();
  // The primary button: white text on the selection colour, at least 110 x 32 points.
  const std::string text = tr("offer.accept");
  ImGui::PushStyleColor(ImGuiCol_Button, toolkit::tk().palette.selection_fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
  const float width = std::max(110.0f, ImGui::CalcTextSize(text.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x);
  const bool accept = ImGui::Button((text + "##offer-accept").c_str(), ImVec2(width, 32));
  toolkit::trace_last_item("button", text);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  if (accept) d = OfferDecision{true, 1};
}

// The offered files, one dimmed line each, unless there is exactly one (the summary names it);
// more than three sit in a section closed until opened.
void offer_file_lines(const IncomingOffer& offer) {
  if (offer.files.size() == 1) return;
  const auto lines = [&] {
    for (const auto& f : offer.files) {
      const std::string line = "\xE2\x80\xA2 " + f.name + "  (" + format_size(static_cast<std::int64_t>(f.size)) + ")";
      body_text(line, false, kOfferWrap);
    }
  };
  if (offer.files.size() <= 3) {
    lines();
    return;
  }
  const std::string header = fill_placeholder(tr("host.file_count"), "{n}", std::to_string(offer.files.size()));
  const bool open = views::collapsing_header(header);
  if (open) lines();
}

void offer_content(const IncomingOffer& offer, bool known, ImVec4 warning, bool& add_trusted, OfferDecision& d) {
  const std::string size = format_size(static_cast<std::int64_t>(offer.total_bytes));
  std::string text;
  if (offer.files.empty()) {  // the hub could not read the offer's list
    text = tr("offer.incoming_body_unreadable");
  } else if (offer.files.size() == 1) {
    text = fill_placeholder(tr("offer.incoming_body"), "{file}", offer.files.front().name);
  } else {
    text = fill_placeholder(tr("offer.incoming_body_multi"), "{n}", std::to_string(offer.files.size()));
  }
  text = fill_placeholder(fill_placeholder(std::move(text), "{size}", size), "{tag}", "@" + offer.from);
  body_text(text, true, kOfferWrap);
  offer_file_lines(offer);
  if (!known) {
    vgap(6);
    ImGui::PushStyleColor(ImGuiCol_Text, warning);
    body_text("\u26a0 " + tr("offer.unknown_sender"), true, kOfferWrap);
    ImGui::PopStyleColor();
  }
  // A sender who is a trusted contact already is not offered to become one.
  if (!offer.is_contact) {
    vgap(8);
    const std::string trusted = tr("contacts.add_trusted");
    ImGui::Checkbox(trusted.c_str(), &add_trusted);
    toolkit::trace_last_item("checkbox", trusted);
  }
  vgap(12);
  offer_dialog_buttons(d);
}

void two_buttons(const char* confirm_key, bool& cancel, bool& confirm) {
  if (toolkit::button(tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  if (toolkit::button(tr(confirm_key))) confirm = true;
}

void reset_content(bool& cancel, bool& confirm) {
  body_text(tr("account.reset_profile_body"));
  two_buttons("account.reset_profile_confirm", cancel, confirm);
}

void diagnostics_clear_dialog(std::uint64_t records, std::uint64_t bytes, bool& cancel, bool& confirm) {
  body_text(fill_placeholders(tr("settings.diagnostics_clear_body"),
                              {{"{n}", std::to_string(records)}, {"{size}", format_size(static_cast<std::int64_t>(bytes))}}));
  two_buttons("settings.diagnostics_clear", cancel, confirm);
}

// The firewall's state (on or off; the rule there or not), this program's path, the ports note,
// the last change's notice, then the change the state allows and Close.
void firewall_content(GuiApp& app, std::optional<std::string> message, bool on, bool rule_present, bool busy,
                      bool& open) {
  ImGui::Dummy(ImVec2(420, 0));
  state_dot(on ? kStateGreen : kFirewallOffGrey);
  ImGui::SameLine();
  toolkit::label(tr(on ? "firewall.enabled_line" : "firewall.disabled_line"), kBody);
  state_dot(rule_present ? kStateGreen : kFirewallAmber);
  ImGui::SameLine();
  toolkit::label(tr(rule_present ? "firewall.rule_line_present" : "firewall.rule_line_absent"), kBody);
  static const std::optional<std::filesystem::path> exe =
      app.services.platform ? app.services.platform->executable_path() : std::nullopt;
  if (exe) body_text(exe->string(), false);
  // Which firewall holds the exception and the ports it opens.
  const FirewallState state = app.firewall_cell->copy();
  if (!state.firewall.empty() && state.port != 0) {
    body_text(fill_placeholders(tr("firewall.details_line"),
                                {{"{firewall}", state.firewall}, {"{port}", std::to_string(state.port)}}),
              false);
  }
  vgap(6);
  body_text(tr("firewall.ports_note"), false);
  if (message) {
    vgap(4);
    body_text(*message);
  }
  vgap(8);
  if (busy) {
    toolkit::spinner(7);
    ImGui::SameLine();
    toolkit::label(tr("firewall.adding"), kBody);
  } else if (rule_present) {
    if (toolkit::button(tr("firewall.remove_button")) && app.hooks.start_firewall_remove) app.hooks.start_firewall_remove(app);
  } else {
    if (toolkit::button(tr("firewall.add_button")) && app.hooks.start_firewall_add) app.hooks.start_firewall_add(app);
  }
  if (toolkit::button(tr("common.close"))) open = false;
}

}  // namespace

void install_shell_modal_contents(ModalContents& c) {
  c.security = security_intro_dialog;
  c.incoming_offer = offer_content;
  c.reset_confirm = reset_content;
  c.diagnostics_confirm = diagnostics_clear_dialog;
  c.firewall = firewall_content;
}

}  // namespace nilvo::gui
