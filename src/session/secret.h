// The secret envelope: how a token rests in auth.json. "VLMENC1:" and the base64 of what the Data
// Protection API made of the token's UTF-8 bytes, so only the same Windows user opens it again.
// A text without the prefix is a plain value from before encryption and is used as it is.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/dpapi.h"

namespace velmora::session {

inline constexpr std::string_view ENC_PREFIX = "VLMENC1:";

// One Data Protection call; throws the system's failure.
std::string _dpapi(platform::DpapiCall fn, std::string_view raw);

// The enveloped form of `text`, or `text` itself when it cannot be protected (empty text, no Data
// Protection API, the call failing): the secret is then kept in plain form rather than lost.
std::string _encrypt_secret(const std::string& text);

// The secret inside an enveloped value; the value itself when it is not enveloped (also when it
// is not a text); null when an envelope cannot be opened here (damaged, another user's or another
// computer's, not UTF-8, or a system without the Data Protection API).
Json _decrypt_secret(const Json& value);

}  // namespace velmora::session
