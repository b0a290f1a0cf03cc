#include "common/keyed_hash.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

// Key 00..0f: the reference vectors published with SipHash-2-4.
constexpr HashKey kReferenceKey{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

TEST(KeyedHash, SipHashCoreMatchesPublishedVectors) {
  EXPECT_EQ(siphash24(kReferenceKey, ""), 0x726fdb47dd0e0e31ull);
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24(kReferenceKey, fifteen), 0xa129ca6149be45e5ull);
}

TEST(KeyedHash, DependsOnKeyLengthAndEveryByte) {
  const KeyedHash h(kReferenceKey);
  EXPECT_EQ(h("input_ids"), h(std::string("input_ids")));
  EXPECT_NE(h("a"), h(std::string("a\0", 2)));
  EXPECT_NE(h("past.0.key"), h("past.0.kez"));
  EXPECT_NE(h(std::string(9, 'x')), h(std::string(9, 'x') + "\x01"));
  EXPECT_NE(KeyedHash(HashKey{1, 2})("name"), KeyedHash(HashKey{1, 3})("name"));
  // Every hasher draws its own key.
  EXPECT_NE(KeyedHash().key().k0, KeyedHash().key().k0);
}

TEST(KeyedHash, MapsLookUpByViewWithoutCopy) {
  KeyedStringMap<int> m;
  m.emplace("logits", 1);
  EXPECT_EQ(m.find(std::string_view("logits"))->second, 1);
  EXPECT_EQ(m.count(std::string_view("logit")), 0u);
}

}  // namespace
}  // namespace corvane::common
