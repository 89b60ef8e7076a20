// Sizes and rates in the real window by the one unit rule of every program: the window writes a
// file's size as `nilvo` writes it under the same storage_units choice (decimal by default,
// binary as KiB/MiB), its averages (a delivery, a saved row) in the speed units of the page (the
// status bar's), and a choice made in Settings → General is followed by the page in view at
// once, kept in the settings file and read at the next start.
#include "gui/main/tests/transfer_fixture.hpp"

#include <regex>

namespace nilvo::gui::testing {
namespace {

constexpr std::size_t kUnitsFileBytes = 5u << 20;  // "5.2 MB", "5.0 MiB"

std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// A pattern for a catalog text with its placeholders filled: `values` are regex pieces.
std::regex filled_pattern(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string pattern = regex_escaped(text);
  for (const auto& [name, value] : values) {
    const std::string escaped = regex_escaped(name);
    for (auto at = pattern.find(escaped); at != std::string::npos; at = pattern.find(escaped, at + value.size())) {
      pattern.replace(at, escaped.size(), value);
    }
  }
  return std::regex("^" + pattern + "$");
}

// A byte rate under each choice, as a regex piece.
// A rate in the speed units the page uses (the setting; bits per second unless chosen): the same
// as the status bar's, whatever the storage units.
const std::string kRate = R"(([0-9]+ Mbps|[0-9.]+ Gbps))";

// The size `nilvo recv` listed for `name` in its "offered files" lines: "  [0] name (5.2 MB)".
std::optional<std::string> listed_size(const std::string& output, const std::string& name) {
  return testkit::regex_group(output, R"(\[0\] )" + regex_escaped(name) + R"( \(([^)]+)\))");
}

// Whether `frame` traces an item of `kind` whose text matches `pattern`.
bool has_match(const nlohmann::json& frame, const std::string& kind, const std::regex& pattern) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind && std::regex_match(item["text"].get<std::string>(), pattern)) return true;
  }
  return false;
}

class GuiUnits : public GuiTransfer {
 protected:
  // `nilvo config` on a configuration root: its output, "(failed)" when it failed.
  std::string config(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {NILVO_CLI_PATH, "config"});
    auto out = testkit::run_command(args, {{"NILVO_CONFIG_ROOT", root.string()},
                                           {"NILVO_KEYCHAIN_DIR", (home_.path() / "config-keys").string()},
                                           {"HOME", home_.path().string()}});
    return out && out->status == 0 ? out->out : std::string("(failed)");
  }
  // `nilvo recv` without --json (it lists the offered files with their sizes) as `who`, to its
  // end: what it wrote.
  std::string plain_recv(const std::string& who, const std::string& code) {
    const fs::path out = home_.path() / (who + "-out");
    fs::remove_all(out);
    fs::create_directories(out);
    auto recv = cli_as(who, {"recv", "--out", out.string(), "--code", code, "--signal", hub_url_, "--wait", "120"});
    if (!recv) return {};
    EXPECT_EQ(recv->wait(120s), 0) << recv->out() << recv->err();
    std::error_code ec;
    EXPECT_EQ(fs::file_size(out / "units.bin", ec), kUnitsFileBytes) << ec.message();
    return recv->out() + recv->err();
  }
  // Opens the settings page's General section and clicks the storage choice `choice`.
  void choose_units(GuiRun& run, const std::string& window, const std::string& general, const std::string& choice) {
    EXPECT_TRUE(testkit::eventually([&] {
      (void)press_keys(display(), window, {"ctrl+comma"});
      return run.wait_frame([](const nlohmann::json& f) { return f["page"] == "settings"; }, 2s).has_value();
    }, 20s)) << run.child().err();
    ASSERT_TRUE(click_when_drawn(run, window, "choice", general));
    ASSERT_TRUE(click_when_drawn(run, window, "choice", choice));
  }
  // Presses `keys` until the page `page` shows.
  bool go_to(GuiRun& run, const std::string& window, const std::string& keys, const std::string& page) {
    return testkit::eventually([&] {
      (void)press_keys(display(), window, {keys});
      return run.wait_frame([&](const nlohmann::json& f) { return f["page"] == page; }, 2s).has_value();
    }, 20s);
  }
};

// English, dark: the window sends one file to `nilvo recv` twice, first with both programs on
// the default (decimal) choice, then, after Mebibytes was chosen in the window's settings and
// with `nilvo config set storage_units mib`, in binary units. Each time the delivery line names
// the size `nilvo` listed and a byte rate in the same units; the line of the first delivery
// changes to binary as soon as the choice is made, and the choice is in the settings file.
// Ukrainian, light: the window, started again on that file (binary), receives the file from
// `nilvo send`: its saved row and totals in MiB and MiB/s; choosing Megabytes turns them to MB.
TEST_F(GuiUnits, SizesAndByteRatesFollowTheUnitChoiceAsTheCommandLineWritesThem) {
  const fs::path file = source_file("units.bin", random_bytes(kUnitsFileBytes, 21));
  gui_settings("simple", 200, {{"theme", "dark"}, {"language", "en"}});
  const fs::path gui_config = home_.path() / "gui-config";
  const auto en = locale_catalog(NILVO_LOCALES_DIR, "en");
  auto delivered = [&](const std::string& size, const std::string& rate) {
    return filled_pattern(en.at("host.delivered"), {{"{n}", "1"}, {"{size}", regex_escaped(size)}, {"{rate}", rate}});
  };
  {
    std::string window;
    auto run = open_window({file.string()}, window);
    ASSERT_TRUE(run);
    const std::string code = window_send(*run, window);
    ASSERT_FALSE(code.empty()) << run->child().err();

    const std::string first = plain_recv("cli", code);
    const auto decimal = listed_size(first, "units.bin");
    ASSERT_EQ(decimal, "5.2 MB") << first;
    EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) {
      return has_match(f, "outcome", delivered(*decimal, kRate));
    }, 30s).has_value()) << frame_texts(*run);
    EXPECT_TRUE(run->screenshot("units_delivered_decimal-en-dark").has_value());

    choose_units(*run, window, "General", "Mebibytes (MiB)");
    EXPECT_TRUE(run->screenshot("units_settings_binary-en-dark").has_value());
    EXPECT_TRUE(testkit::eventually([&] { return config(gui_config, {"get", "storage_units"}) == "mib\n"; }, 10s));
    ASSERT_TRUE(go_to(*run, window, "ctrl+1", "send"));
    EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) {
      return has_match(f, "outcome", delivered("5.0 MiB", kRate));
    }, 10s).has_value()) << "the delivery line keeps its first units\n" << frame_texts(*run);

    EXPECT_EQ(config(home_.path() / "cli" / "config", {"set", "storage_units", "mib"}), "storage_units=mib\n");
    const auto after = run->frames().back()["frame"].get<std::size_t>();
    const std::string second = plain_recv("cli", code);
    const auto binary = listed_size(second, "units.bin");
    ASSERT_EQ(binary, "5.0 MiB") << second;
    EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) {
      return f["frame"].get<std::size_t>() > after && has_match(f, "outcome", delivered(*binary, kRate));
    }, 30s).has_value()) << frame_texts(*run);
    EXPECT_TRUE(run->screenshot("units_delivered_binary-en-dark").has_value());
    EXPECT_EQ(run->terminate(), 0) << run->child().err();
  }

  // The window reads the binary choice at start; the language and theme change with it.
  const auto uk = locale_catalog(NILVO_LOCALES_DIR, "uk");
  auto t = [&](const char* key) { return uk.at(key).get<std::string>(); };
  auto saved = [&](const std::string& size, const std::string& rate) {
    return filled_pattern(t("client.saved_avg"), {{"{size}", regex_escaped(size)}, {"{rate}", rate}});
  };
  EXPECT_EQ(config(gui_config, {"set", "language", "uk"}), "language=uk\n");
  EXPECT_EQ(config(gui_config, {"set", "theme", "light"}), "theme=light\n");
  std::unique_ptr<testkit::Child> send;
  std::string window;
  auto run = open_to_receive(file, "GUIUNITSABCDEFGHJKLMNPQRSTUVWX", 200, send, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "button", t("client.connect"))) << run->child().err();
  ASSERT_TRUE(click_when_drawn(*run, window, "button", t("client.download_all"))) << run->child().err() << send->err();
  EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) {
    return f["dark"] == false && has_match(f, "label", saved("5.0 MiB", kRate));
  }, 60s).has_value()) << frame_texts(*run) << send->err();
  EXPECT_TRUE(run->screenshot("units_saved_binary-uk-light").has_value());

  choose_units(*run, window, t("settings.sec_general"), t("settings.storage_mb"));
  EXPECT_TRUE(run->screenshot("units_settings_decimal-uk-light").has_value());
  EXPECT_TRUE(testkit::eventually([&] { return config(gui_config, {"get", "storage_units"}) == "mb\n"; }, 10s));
  ASSERT_TRUE(go_to(*run, window, "ctrl+2", "receive"));
  EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) {
    return has_match(f, "label", saved("5.2 MB", kRate));
  }, 10s).has_value()) << frame_texts(*run);
  EXPECT_TRUE(run->screenshot("units_saved_decimal-uk-light").has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
