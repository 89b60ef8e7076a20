#pragma once
// The tag client's settings: every environment variable of tag/, read here and nowhere else.
//
//   variable        meaning                                              default       read
//   NILVO_TAG_URL   absolute URL of the hub's tag API (used as given,    derived from  each client
//                   after trimming white space and trailing "/")        the hub URL
//   NILVO_TAG_PINS_PATH  the pins file (trimmed; blank counts as unset)  profile folder's  each access
//                                                                        "tag_pins.json"

#include <optional>
#include <string>

namespace nilvo::tag {

// NILVO_TAG_URL as set; none when unset or not valid UTF-8.
std::optional<std::string> tag_url_setting();

}  // namespace nilvo::tag

namespace nilvo::tag {

// NILVO_TAG_PINS_PATH trimmed of white space; none when unset, not valid UTF-8 or blank.
std::optional<std::string> pins_path_setting();

}  // namespace nilvo::tag
