#pragma once
// The defaults the command line takes from the shared settings (gui_settings.json, as every
// program loads it): where a setting says what one of nilvo's options says, a saved value is that
// option's default, and the option given on the command line wins. The tree shows such a default
// in the option's help. A saved value the option would refuse (a file edited by hand) is passed
// over, and the option keeps its own default.
//
//   setting                          option
//   transport, cipher                --transport, --cipher of send, recv, batch and the tag transfers
//   compress_codec, compress_level   --compress, --compress-level of the same
//   bandwidth_mbps                   --bandwidth of the same (0 is its own default)
//   multiconnect, selected_ifaces    --multiconnect, --interface of the same
//   relay, no_fallback, force_turn   --relay, --no-relay-fallback, --force-turn of the tag transfers
//                                    (the one policy the three flags give: force_turn wins over
//                                    relay, relay over no_fallback)
//   out_dir                          --out of recv and of `tag offers accept`
//   web_seed_s3                      --mirror-s3 of send
//   gen_words                        --words of code
//   speedtest_server, _transport,    --server, --transport, --streams, --secs, --multiconnect of
//   _streams, _secs, _multiconnect   speedtest
//   cloud_quic, cloud_dest_dir       --quic of cloud, --to of `cloud down`
//   s3_parallelism                   --parallel of `s3 up` and `s3 down`
//   s3_multipath with s3_ifaces      --interface of `s3 up` and `s3 down`
//   s3_dest_dir                      OUT of `s3 down`

#include "settings/app_settings.hpp"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::cli {

// One saved default: the option's value as the command line would type it ("true" for a flag).
struct SavedValue {
  std::string key;  // the setting
  std::string value;
};
using SavedOption = std::optional<SavedValue>;

struct SavedDefaults {
  SavedOption transport, cipher, compress, compress_level, bandwidth, multiconnect;
  std::vector<std::string> interfaces;  // selected_ifaces
  SavedOption tag_relay, tag_no_fallback, tag_force_turn;
  SavedOption out_dir, mirror_s3, words;
  SavedOption speedtest_server, speedtest_transport, speedtest_streams, speedtest_secs, speedtest_multiconnect;
  SavedOption cloud_quic, cloud_dest_dir;
  SavedOption s3_parallelism, s3_dest_dir;
  std::vector<std::string> s3_interfaces;  // s3_ifaces, when s3_multipath is on
};

// The defaults a settings record gives (pure).
SavedDefaults saved_defaults_of(const settings::AppSettings& settings);
// Those of the active profile's settings, loaded now (a locked profile gives none).
SavedDefaults saved_defaults();

// Makes the saved value the option's default (as typed input, through the option's own check)
// and says so at the end of its help: "… (here: VALUE, the saved `KEY` setting)". Nothing
// without a saved value.
CLI::Option* with_saved_default(CLI::Option* option, const SavedOption& saved);
// The same for an option whose value another one may give instead (`cloud down`'s --to or its
// LOCAL_DIR): the saved value is held as the option's default for the extraction to read when
// neither is given (Matches::default_text), not filled in as if typed.
CLI::Option* with_saved_fallback(CLI::Option* option, const SavedOption& saved);
// The same for a repeatable option: the saved list is its value when it is not given.
CLI::Option* with_saved_list(CLI::Option* option, std::string_view key, const std::vector<std::string>& saved);

}  // namespace nilvo::cli
