/*
 * Turns the options of a tag transfer into a plain ConnArgs, the record build_conn_config and
 * sender_options read.
 */
#include "cli/conn_args.hpp"

namespace nilvo::cli {

ConnArgs conn_args_from_tag(const TagConnArgs& tag, std::string_view signal) {
  ConnArgs c;
  c.signal = std::string(signal);
  c.lan = false;
  c.relay = tag.relay;
  c.no_relay_fallback = tag.no_relay_fallback;
  c.force_turn = tag.force_turn;
  c.transport = tag.transport;
  c.multiconnect = tag.multiconnect;
  c.interface = tag.interface;
  c.bandwidth = tag.bandwidth;
  c.compress = tag.compress;
  c.compress_level = tag.compress_level;
  c.cipher = tag.cipher;
  // value_or replaces only an absent wait: a typed 0 stays 0.
  c.wait = tag.wait.value_or(kTagTransferWaitSecs);
  return c;
}

}  // namespace nilvo::cli
