#include "session/session_store.h"

#include "platform/error.h"
#include "platform/files.h"
#include "session/hwid.h"
#include "session/secret.h"

namespace velmora::session {
namespace {

// The page passes text; null means none. Any other JSON value stands for its JSON text.
std::string token_text(const Json& value) {
  if (value.is_null()) return {};
  return text_form(value);
}

}  // namespace

SessionStore::SessionStore(const Layout& layout, HwidSource hwid)
    : app_dir_(layout.APP_DIR), auth_file_(layout.AUTH_FILE), hwid_(hwid ? std::move(hwid) : HwidSource(HWID)) {}

Json SessionStore::get_hwid() { return hwid_(); }

std::optional<Json> SessionStore::stored_object() const {
  const auto text = platform::read_file(auth_file_, json_limits::kAuthFile.max_bytes + 1);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text, json_limits::kAuthFile);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

Json SessionStore::write_auth(const Json& token, const Json& session_token) {
  try {
    std::lock_guard lock(write_lock_);
    platform::make_directories(app_dir_, platform::Access::OwnerOnly);
    Json data = stored_object().value_or(Json::object());
    // Assigning an existing member keeps its place; a new one goes to the end, so a first write
    // gives token, hwid, session_token in that order.
    if (const std::string t = token_text(token); !t.empty())
      data["token"] = _encrypt_secret(t);
    else
      data.erase("token");
    data["hwid"] = hwid_();
    if (const std::string s = token_text(session_token); !s.empty())
      data["session_token"] = _encrypt_secret(s);
    else
      data.erase("session_token");
    const std::string text = dump_json(data, Escape::NonAscii);
    // A document its reader would refuse would lose the session at the next start; the old file
    // stays instead.
    if (text.size() > json_limits::kAuthFile.max_bytes)
      return Json{{"ok", false},
                  {"error", "вход не сохранён: файл сессии стал бы больше " +
                                std::to_string(json_limits::kAuthFile.max_bytes >> 20) + " МБ"}};
    platform::write_file_atomic(auth_file_, text, platform::Access::OwnerOnly);
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", platform::failure_text(e)}};
  } catch (...) {
    return Json{{"ok", false}, {"error", "unknown failure"}};
  }
}

Json SessionStore::read_auth() {
  try {
    const auto data = stored_object();
    if (!data) return Json::object();
    auto field = [&](const char* name) { return data->contains(name) ? (*data)[name] : Json(nullptr); };
    return Json{{"token", _decrypt_secret(field("token"))},
                {"session_token", _decrypt_secret(field("session_token"))},
                {"hwid", field("hwid")}};
  } catch (...) {
    return Json::object();
  }
}

Session SessionStore::_read_session() {
  Session session;
  try {
    if (const auto data = stored_object(); data && data->contains("session_token")) {
      const Json token = _decrypt_secret((*data)["session_token"]);
      if (token.is_string() && !token.get_ref<const std::string&>().empty()) session.token = token.get<std::string>();
    }
  } catch (...) {
    session.token.reset();
  }
  try {
    session.hwid = hwid_();
  } catch (...) {
  }
  return session;
}

Json SessionStore::clear_auth() {
  try {
    platform::remove_file(auth_file_);
  } catch (...) {
    // Another program may hold the file open; forgetting the session is still what the page asked.
  }
  return Json{{"ok", true}};
}

}  // namespace velmora::session
