#include "pg/conninfo.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace nilvo::pg {

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One line: libpq's multi-line texts (with tabs) become one line.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string scrub_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 3)) {
      out.replace(at, s.size(), "***");
    }
  }
  return out;
}

std::vector<std::string> password_candidates(std::string_view text) {
  std::vector<std::string> found;
  // URL form: scheme://user:password@host...
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    auto rest = text.substr(scheme + 3);
    auto at = rest.rfind('@', rest.find('/'));
    if (at != std::string_view::npos) {
      auto userinfo = rest.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        auto pw = userinfo.substr(colon + 1);
        found.emplace_back(pw);
        found.push_back(percent_decode(pw));
      }
    }
  }
  // key=value form, and "password=" in a URL's query.
  for (std::size_t at = text.find("password"); at != std::string_view::npos;
       at = text.find("password", at + 8)) {
    auto p = at + 8;
    while (p < text.size() && text[p] == ' ') ++p;
    if (p >= text.size() || text[p] != '=') continue;
    ++p;
    while (p < text.size() && text[p] == ' ') ++p;
    std::string value;
    if (p < text.size() && text[p] == '\'') {
      for (++p; p < text.size() && text[p] != '\''; ++p) {
        if (text[p] == '\\' && p + 1 < text.size()) ++p;
        value += text[p];
      }
    } else {
      while (p < text.size() && text[p] != ' ' && text[p] != '&') value += text[p++];
    }
    found.push_back(value);
    found.push_back(percent_decode(value));
  }
  // Longest first, so that a shorter candidate does not leave part of a longer one.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  return found;
}

std::expected<ConnSettings, std::string> ConnSettings::parse(std::string_view text) {
  std::string owned(text);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> opts(
      PQconninfoParse(owned.c_str(), &err), PQconninfoFree);
  if (!opts) {
    std::string why = err ? one_line(err) : std::string("out of memory");
    if (err) PQfreemem(err);
    while (!why.empty() && why.back() == ' ') why.pop_back();
    return std::unexpected(scrub_secrets(why, password_candidates(text)));
  }
  ConnSettings s;
  bool has_timeout = false;
  for (auto* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    std::string key = o->keyword;
    if (key == "password") s.secrets_.push_back(o->val);
    if (key == "connect_timeout") has_timeout = true;
    s.options_.emplace_back(key, o->val);
  }
  if (!has_timeout) {
    s.options_.emplace_back("connect_timeout", std::to_string(default_connect_timeout_s));
  }
  for (auto& c : password_candidates(text)) s.secrets_.push_back(std::move(c));
  std::sort(s.secrets_.begin(), s.secrets_.end(),
            [](auto& a, auto& b) { return a.size() > b.size(); });
  return s;
}

std::string ConnSettings::describe() const {
  std::string user, host, port, db;
  for (auto& [k, v] : options_) {
    if (k == "user") user = v;
    if (k == "host" || (k == "hostaddr" && host.empty())) host = v;
    if (k == "port") port = v;
    if (k == "dbname") db = v;
  }
  std::string out;
  if (!user.empty()) out += user + "@";
  out += host.empty() ? std::string("(default host)") : host;
  if (!port.empty()) out += ":" + port;
  if (!db.empty()) out += "/" + db;
  return scrub(out);
}

std::string ConnSettings::scrub(std::string_view text) const {
  return scrub_secrets(one_line(text), secrets_);
}

}  // namespace nilvo::pg
