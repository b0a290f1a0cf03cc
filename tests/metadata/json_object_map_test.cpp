// Free-form JSON objects: member order, repeated keys, and the work a read of many members costs
// in each reader that builds them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "metadata/inference_metadata.h"
#include "metadata/json_text_source.h"
#include "metadata/json_value.h"
#include "metadata/json_value_source.h"

namespace corvane::metadata {
namespace {

std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::uint64_t comparisons() { return JsonValue::object_t::key_comparisons(); }

TEST(JsonObjectMap, KeepsFirstAppearanceOrderAcrossTheIndex) {
  for (int n : {3, 7, 8, 9, 40}) {
    JsonValue object = JsonValue::object();
    std::vector<std::string> expected;
    for (int i = n - 1; i >= 0; --i) {
      object[fmt::format("k{}", i)] = i;
      expected.push_back(fmt::format("k{}", i));
    }
    object["k0"] = "later";  // a repeated key keeps its place and takes the later value
    EXPECT_EQ(keys_of(object), expected) << n;
    EXPECT_EQ(object.at("k0"), "later");
    EXPECT_EQ(object.size(), static_cast<std::size_t>(n));

    // Erasing keeps the order of the rest, and lookups still find every member.
    object.erase(fmt::format("k{}", n / 2));
    expected.erase(expected.begin() + (n - 1 - n / 2));
    EXPECT_EQ(keys_of(object), expected) << n;
    for (const auto& key : expected) EXPECT_TRUE(object.contains(key)) << key;
    EXPECT_FALSE(object.contains(fmt::format("k{}", n / 2)));

    const JsonValue copy = object;
    EXPECT_EQ(copy, object);
    EXPECT_EQ(keys_of(copy), expected);
    EXPECT_EQ(copy.find("k0")->get<std::string>(), "later");
  }
}

// An object of n members costs O(n) key comparisons to read, not one scan of the members
// read so far per member (n^2 / 2: 2 * 10^8 here).
constexpr int kMembers = 20000;

template <class Read>
std::uint64_t comparisons_of(Read&& read) {
  const std::uint64_t before = comparisons();
  read();
  return comparisons() - before;
}

TEST(JsonObjectMap, ReadersBuildLargeObjectsInLinearWork) {
  std::string json_members, yaml_members;
  for (int i = 0; i < kMembers; ++i) {
    json_members += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, i);
    yaml_members += fmt::format("{}k{}: {}", i ? ", " : "", i, i);
  }
  const std::uint64_t bound = 4 * kMembers;

  const std::string value_text = "{" + json_members + "}";
  const auto value_cost = comparisons_of([&] {
    auto value = read_json_value_text(value_text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), static_cast<std::size_t>(kMembers));
  });
  EXPECT_LT(value_cost, bound);

  const std::string json = "{\"strategy\": {\"kind\": \"x\", \"draft\": {\"producer\": \"p\", \"ngram\": {" +
                           json_members + "}}}}";
  const auto json_cost = comparisons_of([&] {
    auto md = InferenceMetadata::from_json_str(json);
    ASSERT_TRUE(md) << md.error().to_string();
    EXPECT_EQ(md->strategy->draft->ngram->size(), static_cast<std::size_t>(kMembers));
  });
  EXPECT_LT(json_cost, bound);

  const std::string yaml = "strategy: {kind: x, draft: {producer: p, ngram: {" + yaml_members + "}}}";
  const auto yaml_cost = comparisons_of([&] {
    auto md = InferenceMetadata::from_yaml_str(yaml);
    ASSERT_TRUE(md) << md.error().to_string();
    EXPECT_EQ(md->strategy->draft->ngram->size(), static_cast<std::size_t>(kMembers));
  });
  EXPECT_LT(yaml_cost, bound);

  auto tree = read_json_value_text(json);
  ASSERT_TRUE(tree);
  const auto tree_cost = comparisons_of([&] {
    auto md = read_json_value<InferenceMetadata>(std::move(*tree));
    ASSERT_TRUE(md) << md.error().message;
    EXPECT_EQ(md->strategy->draft->ngram->size(), static_cast<std::size_t>(kMembers));
  });
  EXPECT_LT(tree_cost, bound);
}

}  // namespace
}  // namespace corvane::metadata
