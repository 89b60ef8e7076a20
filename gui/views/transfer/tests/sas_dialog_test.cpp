// The SAS dialog's body: the lines above the code by the prompt's kind (a red title only for a
// changed or missing key, the peer only without a warning) and the two answers' words.
#include "gui/views/transfer/sas_dialog.hpp"

#include "gui/app/i18n.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

SasDialogInput prompt(bool changed, bool missing, bool sender, bool relayed, std::optional<std::string> tag) {
  SasDialogInput in;
  in.key_changed = changed;
  in.key_missing = missing;
  in.sender = sender;
  in.relayed = relayed;
  in.tag_line = std::move(tag);
  in.code = "123456";
  return in;
}

TEST(SasDialog, LinesAndAnswersByKind) {
  const std::string tag = "@alice";
  auto filled = [&](const char* key) { return fill_placeholder(tr(key), "{tag}", tag); };
  struct Case {
    const char* name;
    SasDialogInput in;
    std::vector<SasLine> lines;
    std::pair<std::string, std::string> answers;
  } const cases[] = {
      {"plain", prompt(false, false, true, false, std::nullopt),
       {{tr("sas.you_are_sending"), 1}, {tr("sas.compare_hint"), 1}}, {"sas.reject", "sas.accept"}},
      {"tag, relayed", prompt(false, false, false, true, tag),
       {{tr("sas.you_are_receiving"), 1}, {filled("sas.with_peer"), 2}, {tr("sas.relayed_note"), 1}, {tr("sas.compare_hint"), 1}},
       {"sas.reject", "sas.accept"}},
      {"changed", prompt(true, false, false, false, tag),
       {{filled("sas.key_changed_title"), 0}, {tr("sas.key_changed_body"), 1}, {tr("sas.you_are_receiving"), 1},
        {tr("sas.compare_hint"), 1}},
       {"sas.abort", "sas.trust_new_key"}},
      {"missing", prompt(false, true, false, false, tag),
       {{filled("sas.key_missing_title"), 0}, {tr("sas.key_missing_body"), 1}, {tr("sas.you_are_receiving"), 1},
        {tr("sas.compare_hint"), 1}},
       {"sas.abort", "sas.accept"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sas_lines(c.in), c.lines) << c.name;
    EXPECT_EQ(sas_answer_keys(c.in), c.answers) << c.name;
  }
}

}  // namespace
}  // namespace nilvo::gui
