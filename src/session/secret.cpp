/*
 * Turns a token into the envelope stored in auth.json and back. Both directions go through _dpapi;
 * any failure to protect keeps the plain text, and any failure to open gives null.
 */
#include "session/secret.h"

#include "common/base64.h"
#include "common/text.h"

namespace velmora::session {

std::string _dpapi(platform::DpapiCall fn, std::string_view raw) { return platform::dpapi(fn, raw); }

std::string _encrypt_secret(const std::string& text) {
  if (text.empty() || !platform::has_data_protection()) return text;
  // Text that is not UTF-8 stays plain, because _decrypt_secret refuses a non-UTF-8 secret and the
  // token would be lost.
  if (!is_valid_utf8(text)) return text;
  try {
    return std::string(ENC_PREFIX) + base64_encode(_dpapi(platform::DpapiCall::Protect, text));
  } catch (const std::exception&) {
    return text;
  }
}

Json _decrypt_secret(const Json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.rfind(ENC_PREFIX, 0) != 0) return value;
  // Null rather than the envelope itself, so the prefixed text is never handed out as if it were
  // the token.
  if (!platform::has_data_protection()) return nullptr;
  const auto blob = base64_decode(std::string_view(text).substr(ENC_PREFIX.size()));
  if (!blob) return nullptr;
  try {
    std::string secret = _dpapi(platform::DpapiCall::Unprotect, *blob);
    if (!is_valid_utf8(secret)) return nullptr;
    return secret;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace velmora::session
