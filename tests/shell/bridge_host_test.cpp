// The engine-independent half of the page bridge: message shape, replies, the pool.
#include "shell/bridge_host.h"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

TEST(PageMessage, Placeholder) { EXPECT_TRUE(std::holds_alternative<BadMessage>(parse_page_message("x"))); }

}  // namespace
}  // namespace velmora::shell
