// The reader of chat_prefs.json (a file the desktop client writes too) on arbitrary bytes: it
// never crashes, and whatever it accepts is written back in a form that reads back to the same
// chats and serialises as the page's reply.
#include "tag/chat_prefs.hpp"
#include "webd/tags/chat_prefs_routes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = nilvo::tag::read_prefs_file(text);
  if (!read) return 0;
  const std::string written = nilvo::tag::encode_prefs_file(read->chats);
  auto back = nilvo::tag::read_prefs_file(written);
  if (!back || back->version != 1 || back->chats != read->chats) std::abort();
  (void)nilvo::webd::chat_prefs_json(read->chats).dump();
  return 0;
}
