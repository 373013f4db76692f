#include "session/secret.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "platform/dpapi.h"

namespace velmora::session {
namespace {

TEST(SecretEnvelope, ProtectsForThisUserAndOpensAgain) {
  const std::string secrets[] = {"x", "токен-сессии", std::string(100000, 'z')};
  for (const auto& secret : secrets) {
    const std::string sealed = _encrypt_secret(secret);
    if (platform::has_data_protection()) {
      ASSERT_EQ(sealed.rfind(ENC_PREFIX, 0), 0u);
      // The rest is plain base64 of the protected blob, without line breaks, and the blob does
      // not hold the secret in the clear (a one-letter secret may appear anywhere by chance).
      EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);
      const auto blob = base64_decode(sealed.substr(ENC_PREFIX.size()));
      ASSERT_TRUE(blob.has_value());
      if (secret.size() >= 8) {
        EXPECT_EQ(blob->find(secret), std::string::npos);
      }
      EXPECT_EQ(_decrypt_secret(sealed), secret);
    } else {
      EXPECT_EQ(sealed, secret);
    }
  }
}

TEST(SecretEnvelope, LeavesWhatItCannotOrNeedNotProtect) {
  EXPECT_EQ(_encrypt_secret(""), "");
  // Bytes that are not UTF-8 text stay plain rather than being lost.
  EXPECT_EQ(_encrypt_secret("\xff\xfe"), "\xff\xfe");
  const Json plain[] = {nullptr, 5, "plain-token", Json::array({1}), "VLMENC"};
  for (const auto& value : plain) EXPECT_EQ(_decrypt_secret(value), value) << value.dump();
}

}  // namespace
}  // namespace velmora::session
