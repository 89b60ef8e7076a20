// The account picture: what is decoded and what is refused before decoding, that only https is
// fetched, that only the latest address's picture is kept, and that the window's thread makes
// the texture once and releases it when the address changes.
#include <gtest/gtest.h>

#include "gui/app/avatar_task.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <stb/stb_image_write.h>

#include <map>

namespace nilvo::gui {
namespace {

std::string png(int w, int h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 200);
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, w, h, 4, pixels.data(), w * 4);
  return out;
}

class Pictures final : public net::HttpClient {
 public:
  std::map<std::string, std::string> bodies;
  std::vector<std::string> requested;
  net::HttpClientOptions last;
  std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& request,
                                                                     const net::HttpClientOptions& options) override {
    requested.push_back(request.url);
    last = options;
    net::HttpClientResponse r;
    r.status = 200;
    r.body = bodies[request.url];
    return r;
  }
};

TEST(Avatar, DecodesPicturesAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: decoded
  };
  const Case cases[] = {
      {"png", png(3, 2), ""},
      {"html error page", "<html><body>Not found</body></html>", "not an image"},
      {"empty", "", "not an image"},
      {"too wide", png(2000, 1), "image too large"},
  };
  for (const auto& c : cases) {
    auto got = decode_avatar(c.body);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.what;
    if (got) {
      EXPECT_EQ(got->width, 3u);
      EXPECT_EQ(got->height, 2u);
      EXPECT_EQ(got->rgba.size(), 3u * 2u * 4u);
    }
  }
  Pictures http;
  http.bodies["https://pics.test/a.png"] = png(3, 2);
  EXPECT_EQ(fetch_avatar(http, "http://pics.test/a.png").error(), "not an https address");
  EXPECT_TRUE(http.requested.empty());
  ASSERT_TRUE(fetch_avatar(http, "https://pics.test/a.png"));
  EXPECT_FALSE(http.last.follow_redirects);
  EXPECT_EQ(http.last.max_body, kAvatarBodyCap);
}

TEST(Avatar, OnlyTheLatestAddressKeepsItsPictureAndTheTextureFollows) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  auto http = std::make_shared<Pictures>();
  http->bodies["https://pics.test/old.png"] = png(3, 2);
  http->bodies["https://pics.test/new.png"] = png(4, 4);
  auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{1});
  // The address moved on before the old picture's task ran: it stores nothing.
  app.avatar_url->set(std::string("https://pics.test/new.png"));
  rt->block_on(avatar_task("https://pics.test/old.png", app.avatar_url, app.avatar_cell, http, nullptr));
  EXPECT_FALSE(app.avatar_cell->copy());
  rt->block_on(avatar_task("https://pics.test/new.png", app.avatar_url, app.avatar_cell, http, nullptr));
  ASSERT_TRUE(app.avatar_cell->copy());
  EXPECT_EQ(app.avatar_cell->copy()->width, 4u);

  int made = 0;
  std::vector<ImTextureID> released;
  app.textures.make = [&](std::uint32_t, std::uint32_t, const std::uint8_t*) {
    ++made;
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(made));
  };
  app.textures.release = [&](ImTextureID t) { released.push_back(t); };
  avatar_texture_upkeep(app);
  avatar_texture_upkeep(app);  // made once
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(app.avatar_texture);
  // A sign-out (no address): the texture is released and none is made.
  app.avatar_url->set(std::nullopt);
  app.avatar_cell->set(std::nullopt);
  avatar_texture_upkeep(app);
  EXPECT_FALSE(app.avatar_texture);
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace nilvo::gui
