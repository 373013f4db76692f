#include "common/base64.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Vector {
  const char* plain;
  const char* encoded;
};

// RFC 4648, section 10.
const Vector kVectors[] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},      {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.plain), v.encoded);
    EXPECT_EQ(base64_decode(v.encoded), std::optional<std::string>(v.plain)) << v.encoded;
  }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t cut = 253; cut <= 256; ++cut) {
    const std::string part = bytes.substr(0, cut);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

struct Lenient {
  const char* text;
  std::optional<std::string> decoded;
};

TEST(Base64, SkipsForeignCharactersAndFailsOnWrongPadding) {
  const Lenient cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},      // line breaks
      {" Zm9v*Ym#Fy!", "foobar"},      // anything outside the alphabet
      {"Zm9vYg==", "foob"},
      {"Zg==trailing", "f"},           // the padded group ends the data
      {"=Zg==", "f"},                  // padding where no group can end means nothing
      {"Zg", std::nullopt},            // missing padding
      {"Zg=", std::nullopt},           // half the padding
      {"Zm9vY", std::nullopt},         // one character over a group
      {"Z", std::nullopt},
      {"Zm9vYmFy=", "foobar"},         // stray "=" after whole groups
      {"%%%", ""},                     // nothing of the alphabet at all
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace velmora
