// Base64 and the secret envelope: any text decodes or is refused, whatever decodes encodes back to
// the same bytes, any bytes survive the round trip, and the envelope opens what it sealed.
#include "common/base64.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "session/secret.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  fuzz::check(base64_decode(base64_encode(text)) == std::optional<std::string>(std::string(text)), "bytes lost in a round trip");
  if (const auto decoded = base64_decode(text))
    fuzz::check(base64_decode(base64_encode(*decoded)) == decoded, "decoded bytes do not encode back");
  const std::string s(text);
  (void)session::_decrypt_secret(Json(s));
  if (is_valid_utf8(s)) {
    const Json opened = session::_decrypt_secret(Json(session::_encrypt_secret(s)));
    // Without data protection a value is kept as it is, and one that looks sealed cannot be opened.
    if (s.rfind(session::ENC_PREFIX, 0) != 0) fuzz::check(opened == Json(s), "the envelope lost the secret");
  }
  return 0;
}
