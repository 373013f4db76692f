/*
 * Checks how a hardware identifier is built. hwid_from joins the present parts of a
 * MachineIdentity with '|' and hashes the text, HWID reads the live machine, and machine_identity
 * gathers the parts differently per platform. Tests that change COMPUTERNAME hold a ComputerName
 * guard, which saves the variable on construction and puts it back on destruction, so later tests
 * see the original environment. The hasher underneath is checked against standard vectors.
 */
#include "session/hwid.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/environment.h"
#include "platform/hash.h"

#ifdef _WIN32
#include <windows.h>
#include "common/text.h"
#else
#include <cstdlib>
#endif

namespace velmora::session {
namespace {

using platform::MachineIdentity;

// The identifier of a given joined text, by way of the hasher checked below.
std::string id_of(const std::string& text) { return "py-" + platform::sha256_hex(text).substr(0, 44); }

// Captures COMPUTERNAME, or its absence, at construction. The destructor restores that state,
// unsetting the variable if it was absent.
class ComputerName {
 public:
  ComputerName() : saved_(platform::get_env("COMPUTERNAME")) {}
  ~ComputerName() { put(saved_); }
  static void put(const std::optional<std::string>& value) {
#ifdef _WIN32
    // A null value pointer deletes the variable on Windows, matching unsetenv elsewhere.
    SetEnvironmentVariableW(L"COMPUTERNAME", value ? widen(*value).c_str() : nullptr);
#else
    if (value)
      ::setenv("COMPUTERNAME", value->c_str(), 1);
    else
      ::unsetenv("COMPUTERNAME");
#endif
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Hwid, KnownAnswersForTheFixedTexts) {
  // SHA-256("0") and SHA-256("velmora-fallback"), first 44 digits.
  EXPECT_EQ(hwid_from(MachineIdentity{std::nullopt, 0u, ""}), "py-5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e");
  // With no part at all the hash falls back to a fixed text. A zero serial alone still counts as a
  // part and hashes as "0".
  EXPECT_EQ(hwid_from(MachineIdentity{std::nullopt, std::nullopt, ""}),
            "py-2346e05d31b4c5023552e31ac9f85f242c3121fcf2c5");
}

TEST(Hwid, JoinsThePartsThatAreNotEmptyInOrder) {
  // An empty GUID string is dropped like a missing one, so {"", 7, "DESK"} joins to "7|DESK". A
  // zero serial is kept, and the largest 32-bit serial prints in full.
  const std::pair<MachineIdentity, std::string> cases[] = {
      {{"guid-1", 4242u, "DESK"}, "guid-1|4242|DESK"},
      {{"guid-1", 0u, ""}, "guid-1|0"},
      {{"", 7u, "DESK"}, "7|DESK"},
      {{std::nullopt, std::nullopt, "DESK"}, "DESK"},
      {{"guid-1", std::nullopt, ""}, "guid-1"},
      {{std::nullopt, 4294967295u, "ПК"}, "4294967295|ПК"},
  };
  for (const auto& [identity, text] : cases) EXPECT_EQ(hwid_from(identity), id_of(text)) << text;
}

TEST(Hwid, IsStableAndFollowsTheComputerName) {
  ComputerName restore;
  const std::regex shape("py-[0-9a-f]{44}");
  // Two reads in a row must agree. The result is "py-" plus 44 lowercase hex digits, 47 characters
  // in all.
  const std::string first = HWID(), second = HWID();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 47u);
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  ComputerName::put("VELMORA-TEST-A");
  const std::string a = HWID();
  ComputerName::put("VELMORA-TEST-B");
  const std::string b = HWID();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  // Going back to the first name gives the first identifier again, so the name is read afresh on
  // each call.
  ComputerName::put("VELMORA-TEST-A");
  EXPECT_EQ(HWID(), a);
}

TEST(Hwid, ReadsWhatThisSystemOffers) {
  ComputerName restore;
  ComputerName::put("VELMORA-TEST-PC");
  const MachineIdentity identity = platform::machine_identity();
  EXPECT_EQ(identity.computer_name, "VELMORA-TEST-PC");
#ifdef _WIN32
  ASSERT_TRUE(identity.machine_guid.has_value());
  EXPECT_TRUE(std::regex_match(*identity.machine_guid, std::regex("[0-9a-fA-F-]{36}"))) << *identity.machine_guid;
  EXPECT_TRUE(identity.volume_serial.has_value());
#else
  // Outside Windows the GUID and volume serial are absent, so the identifier rests on the computer
  // name alone.
  EXPECT_FALSE(identity.machine_guid.has_value());
  EXPECT_FALSE(identity.volume_serial.has_value());
#endif
  // Without COMPUTERNAME the network node name stands in.
  ComputerName::put(std::nullopt);
  EXPECT_FALSE(platform::machine_identity().computer_name.empty());
}

TEST(Hasher, StreamsTheStandardVectors) {
  // FIPS 180 examples: "abc", and the same text fed in pieces.
  platform::Hasher sha1(platform::HashAlgorithm::Sha1);
  sha1.update("a");
  // An empty update between the pieces must leave the digest unchanged.
  sha1.update("");
  sha1.update("bc");
  EXPECT_EQ(sha1.hex_digest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(platform::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora::session
