#pragma once
// Hub addresses as the commands take them.

#include <string>
#include <string_view>

namespace nilvo::core {

// The hub's HTTP root for a hub address in any of the forms the commands take: white space and
// trailing "/" dropped, then a final "/ws"; "ws://" becomes "http://" and "wss://" "https://".
// "ws://127.0.0.1:8080/ws" gives "http://127.0.0.1:8080"; an http(s) address stays as it is.
std::string hub_http_root(std::string_view address);

}  // namespace nilvo::core
