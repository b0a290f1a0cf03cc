#include "common/keyed_hash.h"
#include "common/name_index.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

using namespace std::string_literals;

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

TEST(NameIndex, GrowsPastItsRoomAndKeepsTheFirstNumberOfEachName) {
  // Room for 4: the table doubles several times; names that differ in one byte, the empty name
  // and a prefix of another stay apart.
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("n" + std::to_string(i));
  names.push_back("");
  names.push_back("n1\0"s);
  NameIndex index(4);
  std::size_t reads = 0;
  auto name_of = [&](std::uint32_t k) -> std::string_view {
    ++reads;
    return names[k];
  };
  for (std::uint32_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(index.insert(names[k], k, name_of), std::make_pair(k, true)) << k;
  }
  EXPECT_EQ(index.size(), names.size());
  // A second insert of a name returns the number it holds and adds nothing.
  EXPECT_EQ(index.insert("n42", 7, name_of), std::make_pair(std::uint32_t{42}, false));
  EXPECT_EQ(index.size(), names.size());
  for (std::uint32_t k = 0; k < names.size(); ++k) EXPECT_EQ(index.find(names[k], name_of), k);
  EXPECT_EQ(index.find("n5000", name_of), std::nullopt);
  EXPECT_EQ(index.find("n1\0\0"s, name_of), std::nullopt);
  // Names are read back only where a slot's hash matches: about once per lookup of a held name.
  reads = 0;
  for (std::uint32_t k = 0; k < names.size(); ++k) index.find(names[k], name_of);
  EXPECT_LE(reads, names.size() + 2);
  EXPECT_LE(index.longest_probe(name_of), 100u);

  // What is left of a moved-from index is empty and takes names again.
  NameIndex moved = std::move(index);
  EXPECT_EQ(moved.find("n42", name_of), 42u);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find("n42", name_of), std::nullopt);
  EXPECT_EQ(index.insert("n42", 42, name_of), std::make_pair(std::uint32_t{42}, true));
  EXPECT_EQ(index.find("n42", name_of), 42u);
}

}  // namespace
}  // namespace corvane::common
