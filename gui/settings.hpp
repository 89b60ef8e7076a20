#pragma once
// The desktop client's settings: every environment variable nilvo_gui reads, read here and
// nowhere else, at every call.
//
//   variable          meaning                                                   default
//   LANGUAGE, LC_ALL,  the user's UI language for the "auto" setting: the first   none
//   LC_MESSAGES, LANG  of them that is set and not empty decides (LANGUAGE: its
//                      first entry of the colon list); "C" and "POSIX" (with or
//                      without an encoding) name no language
//   NILVO_GUI_TRACE    test switch: a file the program appends one JSON line to   off
//                      per drawn frame (page, dialogs, texts, rectangles, times)
//   NILVO_GUI_SCREENSHOT  test switch: a PNG the program writes the window into    off
//                      after the frame that follows a SIGUSR1
//   NILVO_GUI_TEST_MODALS  test switch: modals open at start, a comma list of     off
//                      "sas" (a SAS question through the handler), "firewall",
//                      "account", "connection", "stop", "offer" (a file offer from
//                      @alice)
//   NILVO_GUI_TEST_DROP  test switch: a file of paths, one a line, that the window   off
//                      hands to its drop callback as one drop on SIGUSR2
//   NILVO_GUI_TEST_CARD  test switch: a notification card (this title; it opens   off
//                      the Receive tab) posted when the window opens
//   NILVO_UPDATE_SITE  the service site the updates come from (an https address;   https://nilvo.app/
//                      a "/" is added when missing); tests point it at loopback
//   NILVO_UPDATE_CA_FILE  trust anchors for the update site instead of the         off
//                      system's (tests with their own CA)
//   NILVO_GUI_TEST_BENCH_MIB  test switch: the hardware test's size per stage in   1024
//                      MiB (a whole number, 64 to 65536)
//
// The engine's and the platform's variables (NILVO_CONFIG_ROOT, NILVO_KEYCHAIN_DIR,
// XDG_RUNTIME_DIR, ...) stay with their own settings modules.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui {

// The user's language name as the environment gives it ("de_DE", "uk", "pt_BR"), encoding and
// modifier removed ("de_DE.UTF-8@euro" -> "de_DE"); none when no variable names a language.
std::optional<std::string> environment_language();
// The same rule over given values (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), for tests.
std::optional<std::string> language_from_values(std::optional<std::string_view> language,
                                                std::optional<std::string_view> lc_all,
                                                std::optional<std::string_view> lc_messages,
                                                std::optional<std::string_view> lang);

std::optional<std::filesystem::path> trace_file_setting();
std::optional<std::filesystem::path> screenshot_file_setting();
std::optional<std::string> test_modals_setting();
std::optional<std::filesystem::path> test_drop_file_setting();
std::optional<std::string> test_card_setting();
// The update site's prefix ("https://host/"), and its trust anchors when given.
std::string update_site_setting();
std::optional<std::string> update_ca_file_setting();
std::uint64_t bench_mib_setting();
// Test switches of the update client: a stall time-out in milliseconds
// (NILVO_GUI_TEST_UPDATE_STALL_MS, 100 to 60000) and an installer cap in bytes
// (NILVO_GUI_TEST_UPDATE_CAP, at least 1); none when unset or unreadable.
std::optional<std::chrono::milliseconds> update_stall_setting();
std::optional<std::uint64_t> update_cap_setting();

}  // namespace nilvo::gui
