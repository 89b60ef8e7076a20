#pragma once
// The account picture: fetched off the frame, decoded, handed to the window's thread, which
// makes the texture the views draw (a texture can only be made there).
//
// The address comes from the sign-in's claims, so it is outside input: only an https address
// is fetched, redirects are not followed, the exchange has a connect and a whole time-out, the
// body is capped at 2 MiB, and the image's size is read (stbi_info) and checked before it is
// decoded (at most 1024 by 1024). Any failure leaves no picture and no message: the views keep
// the initials.
//
//   avatar_task       fetches and decodes, and stores the picture in avatar_cell only while
//                     avatar_url still holds its address (checked and stored under
//                     that cell's lock), then asks for a repaint.
//   avatar_texture_upkeep  the window's thread: a new picture becomes the texture (the old one
//                     released); no picture, no texture.

#include "gui/app/record.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace nilvo::gui {

inline constexpr std::size_t kAvatarBodyCap = 2 * 1024 * 1024;
inline constexpr int kAvatarSideCap = 1024;

// Decodes an image body to 8-bit RGBA; errors: "not an image", "image too large".
std::expected<AvatarPicture, std::string> decode_avatar(std::string_view body);
// Fetches and decodes; errors: "not an https address", the client's text, "HTTP status <n>", or
// decode_avatar's.
std::expected<AvatarPicture, std::string> fetch_avatar(net::HttpClient& http, const std::string& address);

boost::asio::awaitable<void> avatar_task(std::string address, SharedPtr<std::optional<std::string>> address_cell,
                                         SharedPtr<std::optional<AvatarPicture>> picture_cell,
                                         std::shared_ptr<net::HttpClient> http, std::shared_ptr<RepaintSignal> repaint);

// The shell's start_avatar_task hook.
void spawn_avatar_task(GuiApp& app, const std::string& address);

void avatar_texture_upkeep(GuiApp& app);

}  // namespace nilvo::gui
