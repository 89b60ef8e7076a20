/*
 * Turns the outcome of dialling a hub into one translated line with a fault flag. For the offline
 * inbox the steps are chained: the stored error text is first sorted into a dial answer or none,
 * and an answer is then worded with the hub address from the settings.
 */
#include "gui/app/hub_answer.hpp"

#include "gui/app/i18n.hpp"

namespace nilvo::gui {

HubAnswerLine hub_answer_line(const std::string& address, const signal::HubAnswer& answer) {
  const auto filled = [&](const char* key) {
    return fill_placeholders(tr(key), {{"{address}", address}, {"{error}", answer.error}});
  };
  switch (answer.kind) {
    case signal::HubAnswerKind::Hub: return {"\xE2\x9C\x93 " + filled("settings.hub_answers"), false};
    case signal::HubAnswerKind::SignInRequired: return {"\xE2\x9C\x93 " + filled("settings.hub_sign_in"), false};
    case signal::HubAnswerKind::NotAHub: return {filled("settings.hub_not_hub"), true};
    // Leaves the switch instead of returning, so a value outside the listed kinds also gets the
    // no-answer line.
    case signal::HubAnswerKind::NoAnswer: break;
  }
  return {filled("settings.hub_no_answer"), true};
}

std::optional<signal::HubAnswer> inbox_dial_answer(std::string_view error) {
  if (!error.starts_with("signal dial")) return std::nullopt;
  return signal::hub_answer_of_dial_error(error);
}

std::optional<HubAnswerLine> inbox_offline_reason(const GuiApp& app) {
  if (app.tag_state.inbox_online) return std::nullopt;
  const auto answer = inbox_dial_answer(app.tag_state.inbox_error);
  if (!answer) return std::nullopt;
  return hub_answer_line(app.settings.signal, *answer);
}

}  // namespace nilvo::gui
