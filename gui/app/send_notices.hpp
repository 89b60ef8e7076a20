#pragma once
// The desktop's words for what an addition to the send list could not do, in the order it
// arose: per chosen path either "Couldn't add <path>: <error>" or, when its folder walk left
// entries out, "<name>: <n> item(s) skipped (<first two>, …+<k> more)"; then, per file the plan's
// per-file limit took out of the list, "<name> (<size>) exceeds your <plan> plan limit (<limit>)…".

#include "agent/send/send_list.hpp"

#include <string>
#include <vector>

namespace nilvo::gui {

struct GuiApp;

std::vector<std::string> send_list_notices(const agent::SendListAddition& added);

// The notices of notice_list in two groups, each in its order: those that tell of items a send
// left out (item_notices) and the others. Every page that lists the notices heads the others
// "Notices" and the items "Some items weren't transferred:".
struct NoticeGroups {
  std::vector<std::string> items, others;
};
NoticeGroups notice_groups(const GuiApp& app);

// A sending session's notice in the window's words where it has them (a file found changed as it
// was about to be sent), else the notice itself.
std::string host_notice_text(const std::string& notice);

}  // namespace nilvo::gui
