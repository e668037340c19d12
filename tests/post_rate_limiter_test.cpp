// The table of posts per address alone, at numbers of addresses that no
// test could connect from.
#include "post_rate_limiter.hpp"

#include <gtest/gtest.h>

namespace quorvel::board {
namespace {

using namespace std::chrono_literals;

asio::ip::address v4(std::uint32_t bits) { return asio::ip::address_v4(bits); }

// An address that has used its burst stays limited while a million others
// post, since the table makes room by forgetting the fullest buckets; and
// the table is no larger for them.
TEST(BoardPostLimit, AnAddressAtItsLimitStaysLimitedWhileAMillionOthersPost) {
  PostRateLimiter limit(30);
  const auto start = PostRateLimiter::Clock::now();
  const auto limited = v4(0x0a000001);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(limit.take(limited, start)) << i;
  }
  EXPECT_EQ(limit.take(limited, start), 2s);
  for (std::uint32_t other = 1; other <= 1000000; ++other) {
    EXPECT_FALSE(limit.take(v4(0x20000000 + other), start + 1ms)) << other;
  }
  EXPECT_TRUE(limit.take(limited, start + 1s)) << "not forgotten";
  EXPECT_FALSE(limit.take(limited, start + 3s)) << "two seconds a post";
}

TEST(BoardPostLimit, AnIPv6ClientIsItsSlash64AndAMappedIPv4OneItsAddress) {
  PostRateLimiter limit(6);  // a burst of one post
  const auto now = PostRateLimiter::Clock::now();
  const auto at = [](const char* text) { return asio::ip::make_address(text); };
  EXPECT_FALSE(limit.take(at("2001:db8:1:2::1"), now));
  EXPECT_EQ(limit.take(at("2001:db8:1:2:ffff::9"), now), 10s) << "the same /64";
  EXPECT_FALSE(limit.take(at("2001:db8:1:3::1"), now)) << "another /64";
  EXPECT_FALSE(limit.take(at("::ffff:192.0.2.1"), now));
  EXPECT_TRUE(limit.take(at("192.0.2.1"), now)) << "the same IPv4 client";
  EXPECT_FALSE(limit.take(at("::ffff:192.0.2.2"), now)) << "another IPv4 client";
}

TEST(BoardPostLimit, ZeroLetsEveryPostThrough) {
  PostRateLimiter limit(0);
  const auto now = PostRateLimiter::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(limit.take(asio::ip::make_address("192.0.2.1"), now));
  }
}

}  // namespace
}  // namespace quorvel::board
