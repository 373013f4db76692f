// The settings and calibration operations as the page reaches them: by name, with positional
// arguments and their defaults.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/bridge.h"
#include "support/support.h"

namespace velmora {
namespace {

using test::TempDir;

class SettingsBridgeTest : public ::testing::Test {
 protected:
  Json call(std::string_view op, const Json& args = Json::array()) {
    const BridgeReply r = dispatch(api_, op, args);
    EXPECT_TRUE(r.ok) << op << ": " << r.error;
    return r.result;
  }

  TempDir dir_{"setbridge"};
  Api api_{test::make_layout(dir_.path(), LayoutKind::Packaged)};
};

TEST_F(SettingsBridgeTest, OperationsKeepTheirPlaceInTheTable) {
  const auto names = bridge_operations();
  const std::vector<std::string> ours{"get_mode_settings", "save_mode_settings", "save_mode_config", "start_calibration",
                                      "calibration_status"};
  const auto first = std::search(names.begin(), names.end(), ours.begin(), ours.end());
  ASSERT_NE(first, names.end()) << "not one after another";
  const auto position = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(position("running"), first - names.begin());
  EXPECT_GT(position("minimize"), first - names.begin());
}

TEST_F(SettingsBridgeTest, ArgumentsReachTheirParameters) {
  EXPECT_EQ(call("get_mode_settings"), Json::object());
  EXPECT_EQ(call("save_mode_settings", Json::array({"rock"})),
            (Json{{"ok", true}, {"mode", "rock"}, {"settings", Json::object()}}))
      << "both keys default to null";
  EXPECT_EQ(call("save_mode_settings", Json::array({"rock", nullptr, "120"}))["settings"], (Json{{"stop_key", 120}}));
  EXPECT_EQ(call("save_mode_settings", Json::array({"rock", 113}))["settings"], (Json{{"stop_key", 120}, {"start_key", 113}}));
  EXPECT_EQ(call("save_mode_config", Json::array({"rock"})), (Json{{"ok", false}, {"error", "config не словарь"}}));
  EXPECT_EQ(call("save_mode_config", Json::array({"rock", Json{{"boat", 1}}}))["settings"],
            (Json{{"stop_key", 120}, {"start_key", 113}, {"boat", 1}}));
  EXPECT_EQ(call("get_mode_settings"), (Json{{"rock", Json{{"stop_key", 120}, {"start_key", 113}, {"boat", 1}}}}));
  EXPECT_EQ(api_.mode_settings()._start_key_label("rock"), "F2");
  EXPECT_EQ(call("calibration_status"), Json::object());
  EXPECT_EQ(call("start_calibration")["error"],
            "Сначала откройте режим «Грибы» один раз (он докачает нужные файлы), затем калибруйте");
}

TEST_F(SettingsBridgeTest, ExtraArgumentsGetEachKindsOwnAnswer) {
  EXPECT_EQ(call("get_mode_settings", Json::array({1})), Json::object());
  EXPECT_EQ(call("calibration_status", Json::array({1})), Json::object());
  EXPECT_FALSE(call("save_mode_settings", Json::array({"rock", 1, 2, 3}))["ok"].get<bool>());
  EXPECT_FALSE(call("start_calibration", Json::array({1}))["ok"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(api_.layout().MODE_SETTINGS_FILE));
}

}  // namespace
}  // namespace velmora
