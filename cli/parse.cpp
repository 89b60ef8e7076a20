#include "cli/parse.hpp"

#include "cli/command_tree.hpp"
#include "cli/extract.hpp"
#include "cli/tree_helpers.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace nilvo::cli {

namespace {

// The words of the command chain as the tree sees them, before CLI11 runs.
struct Walk {
  std::vector<CLI::App*> chain;  // root first
  std::vector<std::string> names;
  std::size_t words_after_last = 0;  // tokens after the last command name
  std::optional<std::string> unknown;  // a word in subcommand position naming nothing
  bool help_command = false;
  std::vector<std::string> help_words;
};

bool takes_value(CLI::App* app, const std::string& token) {
  std::string name = token.substr(0, token.find('='));
  if (token.find('=') != std::string::npos) return false;
  for (CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    const CLI::Option* o = a->get_option_no_throw(name);
    if (o != nullptr) return o->get_expected_max() > 0;
  }
  return false;
}

CLI::App* child_named(CLI::App* app, const std::string& word) {
  for (auto* sub : app->get_subcommands({})) {
    if (sub->get_name() == word) return sub;
  }
  return nullptr;
}

Walk walk_words(CLI::App* root, const std::vector<std::string>& args) {
  Walk w;
  w.chain.push_back(root);
  bool positional_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i];
    CLI::App* cur = w.chain.back();
    if (w.help_command) {
      w.help_words.push_back(t);
      continue;
    }
    ++w.words_after_last;
    if (t == "--") break;
    if (t.size() > 1 && t[0] == '-') {
      if (takes_value(cur, t)) {
        ++i;
        ++w.words_after_last;
      }
      continue;
    }
    if (positional_seen) continue;
    if (CLI::App* sub = child_named(cur, t)) {
      w.chain.push_back(sub);
      w.names.push_back(t);
      w.words_after_last = 0;
      if (t == kHelpCommand) w.help_command = true;
      continue;
    }
    if (cur->get_require_subcommand_min() > 0) {
      w.unknown = t;
      break;
    }
    positional_seen = true;
  }
  return w;
}

std::string path_of(const std::vector<CLI::App*>& chain, std::size_t upto) {
  std::string p;
  for (std::size_t i = 0; i < upto; ++i) {
    if (!p.empty()) p += ' ';
    p += chain[i]->get_name();
  }
  return p;
}

std::string help_text(const std::vector<CLI::App*>& chain, bool long_form) {
  CLI::App* app = chain.back();
  const std::string prev = chain.size() > 1 ? path_of(chain, chain.size() - 1) : std::string();
  const std::string short_about = app->get_description();
  if (long_form && app->get_name() == "config" && chain.size() == 2) {
    app->description(config_long_about());
  }
  std::string text = app->help(prev);
  app->description(short_about);
  return text;
}

std::string usage_error(const std::string& message) {
  return "error: " + message + "\n\nFor more information, try '--help'.\n";
}

// `send` and `batch` take their paths, names and URLs as text: a word that is not UTF-8 is a
// usage error before anything runs, not a path passed on as raw bytes.
constexpr std::string_view kTextOnlyCommands[] = {"send", "batch"};

std::optional<std::string> not_text_word(const Walk& w, const std::vector<std::string>& args) {
  if (w.names.empty() ||
      std::find(std::begin(kTextOnlyCommands), std::end(kTextOnlyCommands), w.names.front()) ==
          std::end(kTextOnlyCommands)) {
    return std::nullopt;
  }
  for (const auto& a : args) {
    if (!core::env::valid_utf8(a)) return a;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  auto root = cli_args_command();
  if (args.empty()) return ParseExit{2, {}, help_text({root.get()}, false)};

  Walk w = walk_words(root.get(), args);
  if (w.unknown) {
    return ParseExit{2, {}, usage_error("unrecognized subcommand '" + *w.unknown + "'")};
  }
  if (w.help_command) {
    // `help [words...]`: the help of the named command below the parent of `help`.
    std::vector<CLI::App*> chain(w.chain.begin(), w.chain.end() - 1);
    for (const auto& word : w.help_words) {
      CLI::App* sub = child_named(chain.back(), word);
      if (sub == nullptr || word == kHelpCommand) {
        return ParseExit{2, {}, usage_error("unrecognized subcommand '" + word + "'")};
      }
      chain.push_back(sub);
    }
    return ParseExit{0, help_text(chain, true), {}};
  }
  if (auto bad = not_text_word(w, args)) {
    return ParseExit{2, {}, usage_error("invalid UTF-8 in argument '" + core::lossy_utf8(*bad) + "'")};
  }
  CLI::App* last = w.chain.back();
  if (w.chain.size() > 1 && last->get_require_subcommand_min() > 0 && w.words_after_last == 0) {
    return ParseExit{2, {}, help_text(w.chain, false)};
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const bool long_form = std::find(args.begin(), args.end(), "--help") != args.end();
    return ParseExit{0, help_text(w.chain, long_form), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, help_text(w.chain, true), {}};
  } catch (const CLI::CallForVersion& v) {
    return ParseExit{0, std::string(v.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, usage_error(e.what())};
  }

  auto cli = commands_from_matches(Matches(root.get()));
  if (!cli) return ParseExit{2, {}, usage_error(cli.error())};
  return std::move(*cli);
}

}  // namespace nilvo::cli
