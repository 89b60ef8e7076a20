#pragma once
// The signalling layer's settings: every environment variable of signal/, read here and nowhere
// else.
//
//   variable                     meaning                                    default  read
//   NILVO_SIGNAL_TRUSTED_HOSTS   further wss:// hub hosts the client trusts none     each check
//                                (parse_trusted_hosts in signal/trust.hpp)

#include <string>
#include <vector>

namespace nilvo::signal {

// NILVO_SIGNAL_TRUSTED_HOSTS split at commas, each entry trimmed of Unicode white space and
// lower-cased (ASCII), empty entries dropped; empty when unset or not valid UTF-8.
std::vector<std::string> trusted_hosts_from_env();

}  // namespace nilvo::signal
