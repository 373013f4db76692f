// The signed-in session that the page hands over, kept in APP_DIR/auth.json for the launcher and
// the bots alike. The file is replaced in one step on every write, so a reader in any process sees
// the old document or the new one, never a torn one.
//
// Where the system has no Data Protection API the tokens rest in plain form; auth.json and its
// temporary file are then owner-only (0600) and a folder the store creates is 0700.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "runtime/layout.h"

namespace velmora::session {

// What the launcher's own requests carry: the session token (nothing when none is usable) and the
// device identifier computed now, exactly as the page sends it when it opens the session.
struct Session {
  std::optional<std::string> token;
  std::string hwid;
};

class SessionStore {
 public:
  using HwidSource = std::function<std::string()>;
  explicit SessionStore(const Layout& layout, HwidSource hwid = {});

  // Bridge operations. None of them throws.
  Json get_hwid();
  Json write_auth(const Json& token, const Json& session_token);
  Json read_auth();
  Json clear_auth();

  Session _read_session();

 private:
  std::optional<Json> stored_object() const;

  std::filesystem::path app_dir_;
  std::filesystem::path auth_file_;
  HwidSource hwid_;
  // Held from reading the old document to the rename of the new one: two writers never share
  // the temporary file, and neither loses the other's fields.
  std::mutex write_lock_;
};

}  // namespace velmora::session
