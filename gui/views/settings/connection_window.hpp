#pragma once
// The Connection window's content (the frame's "connection" modal): the current path of the
// link, the transport for the next transfer as three radio buttons (disabled with a note while
// a transfer runs), and OK, which closes the window.

#include <cstdint>
#include <string>

namespace nilvo::gui::views {

// `transport` (0 auto, 1 quic, 2 https) changes only while `busy` is false; OK clears `open`.
void connection_window_content(const std::string& badge, bool busy, std::uint8_t& transport, bool& open);

}  // namespace nilvo::gui::views
