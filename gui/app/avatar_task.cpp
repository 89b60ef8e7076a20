/*
 * Fetches the account picture on the blocking pool, decodes it to RGBA and lets the window's
 * thread turn it into a texture. The two sides meet in the address and picture cells: the task
 * stores a picture only while its address is still the current one, and the upkeep compares that
 * address with the one its texture was made for. When both cells are locked, the address cell
 * comes first.
 */
#include "gui/app/avatar_task.hpp"

#include "runtime/blocking_pool.hpp"

#include <stb/stb_image.h>

#include <climits>
#include <cstring>

namespace nilvo::gui {

std::expected<AvatarPicture, std::string> decode_avatar(std::string_view body) {
  // The decoder takes the length as an int, so a larger body must be turned away before the cast.
  if (body.empty() || body.size() > INT_MAX) return std::unexpected(std::string("not an image"));
  const auto* data = reinterpret_cast<const stbi_uc*>(body.data());
  const int length = static_cast<int>(body.size());
  int w = 0, h = 0, channels = 0;
  // This reads only the image's header, so the sides are checked before memory for the pixels is
  // allocated.
  if (stbi_info_from_memory(data, length, &w, &h, &channels) == 0) return std::unexpected(std::string("not an image"));
  if (w <= 0 || h <= 0 || w > kAvatarSideCap || h > kAvatarSideCap) return std::unexpected(std::string("image too large"));
  // The final 4 forces four channels whatever the file holds; channels receives the file's own
  // count and isn't used.
  stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 4);
  if (pixels == nullptr) return std::unexpected(std::string("not an image"));
  AvatarPicture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  // The copy lets the decoder's buffer be freed at once. At the cap of 1024 by 1024 it is
  // 4,194,304 bytes.
  picture.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return picture;
}

std::expected<AvatarPicture, std::string> fetch_avatar(net::HttpClient& http, const std::string& address) {
  if (!address.starts_with("https://")) return std::unexpected(std::string("not an https address"));
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  options.max_body = kAvatarBodyCap;
  options.follow_redirects = false;
  net::HttpClientRequest request;
  request.url = address;
  auto reply = http.fetch(request, options);
  if (!reply) return std::unexpected(reply.error().text);
  // As redirects are off, a 302 ends here as "HTTP status 302".
  if (reply->status < 200 || reply->status >= 300) return std::unexpected("HTTP status " + std::to_string(reply->status));
  return decode_avatar(reply->body);
}

boost::asio::awaitable<void> avatar_task(std::string address, SharedPtr<std::optional<std::string>> address_cell,
                                         SharedPtr<std::optional<AvatarPicture>> picture_cell,
                                         std::shared_ptr<net::HttpClient> http, std::shared_ptr<RepaintSignal> repaint) {
  // Capturing by reference works because address and http live in this coroutine's frame, which
  // stays suspended until the job is done.
  auto picture = co_await runtime::run_blocking([&] { return fetch_avatar(*http, address); });
  if (!picture) co_return;
  {
    std::lock_guard lock(address_cell->mutex);
    // The account may have changed during the fetch; a late picture for the former address is
    // dropped.
    if (address_cell->value != address) co_return;
    picture_cell->set(std::move(*picture));
  }
  if (repaint) repaint->request(std::chrono::milliseconds(0));
}

void spawn_avatar_task(GuiApp& app, const std::string& address) {
  if (!app.services.runtime || !app.services.http) return;
  std::erase_if(app.profile_tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.profile_tasks.push_back(app.services.runtime->spawn(
      avatar_task(address, app.avatar_url, app.avatar_cell, app.services.http, app.services.repaint)));
}

void avatar_texture_upkeep(GuiApp& app) {
  const std::optional<std::string> address = app.avatar_url->copy();
  // A sign-out counts as a change too: an empty address differs from the recorded one, so the
  // texture is released.
  if (app.avatar_texture && app.avatar_texture_address != address) {
    if (app.textures.release) app.textures.release(*app.avatar_texture);
    app.avatar_texture.reset();
  }
  if (app.avatar_texture || !address || !app.textures.make) return;
  // The cell holds a picture only for the address it is emptied for (the task stores it under
  // that cell's lock), so a picture now is this address's.
  std::optional<AvatarPicture> picture = app.avatar_cell->copy();
  if (!picture) return;
  app.avatar_texture = app.textures.make(picture->width, picture->height, picture->rgba.data());
  // Recorded together with the texture, as the next frame's comparison relies on it.
  app.avatar_texture_address = address;
}

}  // namespace nilvo::gui
