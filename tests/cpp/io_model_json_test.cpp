// The JSON forms of the configuration and the trees inside model files.

#include "io/model_json.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace {

using namespace tavrel;
using nlohmann::json;

// Runs `fn` and returns the message of the std::exception it threw, or an empty string when it
// returned normally. The tests below read an empty result as success, so an exception with an
// empty message would count as one too.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ModelJsonConfig, RoundTripKeepsEveryFieldButTheDevice) {
  Config c;
  c.data.train = "train.csv";
  c.data.valid = {"a.csv", "b.csv"};
  c.data.ignore_columns = {3, -2};
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so a
  // detour through either type would show up in the comparison below.
  c.bin_mapper.n_samples = 18446744073709551615ull;
  c.tree.max_depth = 255;
  c.tree.monotone_constraints = {1, 0, -1};
  c.tree.interaction_constraints = {"0,1", "2"};
  c.booster.learning_rate = 0.05f;
  // NaN never compares equal to itself, hence the separate isnan check after the round trip.
  c.booster.dart_drop_rate = std::numeric_limits<float>::quiet_NaN();
  c.dispatch.sampler_name = "goss";
  c.metrics.fit = {"l2"};
  c.parallel.n_threads = 4;
  c.parallel.device_id = 3;
  c.objective.quantile_alpha = 0.9f;

  const json j = c;
  EXPECT_EQ(j.size(), 9u);
  // Comparing with a whole one-key object rejects any additional key in the section, not just a
  // wrong thread count.
  EXPECT_EQ(j.at("parallel"), json({{"n_threads", 4}}));  // no device ordinal
  EXPECT_EQ(j.at("data").size(), 11u);
  EXPECT_EQ(j.at("data").at("missing_nan"), true);
  EXPECT_TRUE(j.at("data").at("missing_sentinel").is_null());
  // The kind is checked before the value because get<int>() also converts floating-point numbers,
  // so -1.0 would pass the next line alone.
  EXPECT_TRUE(j.at("data").at("weight_column").is_number_integer());
  EXPECT_EQ(j.at("data").at("weight_column").get<int>(), -1);

  Config back;
  // 5 differs from the 3 in `c`, so finding it unchanged after the read shows that the reader
  // neither took the source's ordinal nor reset the field.
  back.parallel.device_id = 5;  // the reader leaves the target's value
  from_json(json::from_msgpack(json::to_msgpack(j)), back);
  EXPECT_EQ(back.parallel.device_id, 5u);
  // The ordinal is not stored, so it is copied by hand here to keep it from making the two dumps
  // differ.
  back.parallel.device_id = c.parallel.device_id;
  EXPECT_EQ(config::dump_toml(back), config::dump_toml(c));
  EXPECT_TRUE(std::isnan(back.booster.dart_drop_rate));
  EXPECT_EQ(back.bin_mapper.n_samples, c.bin_mapper.n_samples);

  // Finite floats take four bytes, NaN eight.
  const std::vector<std::uint8_t> lr = json::to_msgpack(j.at("booster_config").at("learning_rate"));
  // One marker byte plus the four-byte payload gives 5; a double takes one plus eight, the 9
  // expected for NaN. The library picks the short form only if the value survives a cast to float
  // and back, a comparison NaN always fails.
  EXPECT_EQ(lr.size(), 5u);
  EXPECT_EQ(json::to_msgpack(j.at("booster_config").at("dart_drop_rate")).size(), 9u);
}

// Each row overwrites one key of a default configuration's JSON and reads it back.
TEST(ModelJsonConfig, StoredValuesConvertOrAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    json value;
    const char* error;  // empty: accepted
  };
  // Several rows sit just past a limit: 4294967296 is 2^32, 2147483648 is 2^31 and
  // 1.8446744073709552e19 is 2^64. A boolean is accepted for the narrower integers but refused for
  // the 64-bit n_samples, and infinity passes as a float while the finite 1e300 does not.
  const Case cases[] = {
      {"tree_config", "max_depth", true, ""},
      {"tree_config", "max_depth", 7.9, ""},
      {"tree_config", "max_depth", 300, "model: 'max_depth' holds 300, which is not an unsigned 8-bit integer"},
      {"tree_config", "max_depth", -1, "model: 'max_depth' holds -1, which is not an unsigned 8-bit integer"},
      {"tree_config", "max_leaves", std::numeric_limits<double>::quiet_NaN(),
       "model: 'max_leaves' holds nan, which is not an unsigned 32-bit integer"},
      {"tree_config", "feature_seed", 4294967296ull,
       "model: 'feature_seed' holds 4294967296, which is not an unsigned 32-bit integer"},
      {"data", "label_column", 2147483648ull,
       "model: 'label_column' holds 2147483648, which is not a signed 32-bit integer"},
      {"bin_mapper", "n_samples", true, "type must be number, but is boolean"},
      {"bin_mapper", "seed", -5, "model: 'seed' holds -5, which is not an unsigned 64-bit integer"},
      {"bin_mapper", "seed", 1.8446744073709552e19,
       "which is not an unsigned 64-bit integer"},
      {"data", "header", 1, "type must be boolean, but is number"},
      {"booster_config", "learning_rate", 1e300, "model: 'learning_rate' holds 1e+300, which is not a float"},
      {"booster_config", "learning_rate", std::numeric_limits<double>::infinity(), ""},
      {"booster_config", "learning_rate", "0.1", "type must be number, but is string"},
      {"tree_config", "monotone_constraints", json::array({1, true, -1}), ""},
      {"tree_config", "monotone_constraints", json::array({1, 5000000000ll}),
       "model: 'monotone_constraints' holds 5000000000, which is not a signed 32-bit integer"},
      {"metrics", "fit", json::array({"l2", 3}), "type must be string, but is number"},
      {"metrics", "fit", "l2", "type must be array, but is string"},
  };
  for (const Case& c : cases) {
    // dump() writes NaN and infinity as null, so a trace ending in "= null" may stand for either.
    SCOPED_TRACE(std::string(c.section) + "." + c.key + " = " + c.value.dump());
    // Built afresh for each row, so one row's bad value cannot cause the next row's error.
    json j = Config{};
    j[c.section][c.key] = c.value;
    Config out;
    const std::string error = error_of([&] { from_json(j, out); });
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      // A substring match, since the JSON library puts its own exception identifier in front of
      // the text.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // The table only shows that these values are accepted; this part pins what they become: true
  // reads as 1, and 7.9 is cut to 7 rather than rounded to 8.
  json j = Config{};
  j["tree_config"]["max_depth"] = true;
  j["tree_config"]["min_data_in_leaf"] = 7.9;
  Config out;
  from_json(j, out);
  EXPECT_EQ(out.tree.max_depth, 1);
  EXPECT_EQ(out.tree.min_data_in_leaf, 7);
}

TEST(ModelJsonConfig, MissingKeysAreReportedInReadingOrder) {
  json j = Config{};
  j["tree_config"].erase("max_leaves");
  Config out;
  EXPECT_NE(error_of([&] { from_json(j, out); }).find("key 'max_leaves' not found"), std::string::npos);
  j = Config{};
  // With two sections gone, the error names the one read first. "sampler" sorts before
  // "tree_config", so the expected message shows that reading does not follow the sorted key
  // order.
  j.erase("sampler");
  j.erase("tree_config");
  EXPECT_NE(error_of([&] { from_json(j, out); }).find("key 'tree_config' not found"), std::string::npos);
  // Keys nobody reads may be absent, extra or anything at all.
  j = Config{};
  j["data"].erase("missing_nan");
  j["data"]["missing_sentinel"] = json::array({1, 2});
  j["parallel"]["device_id"] = "gpu";
  j["tree_config"]["unknown"] = 1;
  EXPECT_EQ(error_of([&] { from_json(j, out); }), "");
  // The section is still present but is no longer an object, so the failure comes from looking up
  // a key inside it, not from finding the section.
  j["objective"] = 3;
  EXPECT_NE(error_of([&] { from_json(j, out); }).find("cannot use at() with number"), std::string::npos);
}

// A root that splits on feature 4 at 0.5, with node 1 as its left child and node 2 as its right.
// The covers add up, 10 = 4 + 6, and the NaN leaf value makes the round trip prove that NaN
// survives.
DenseTree two_leaf_tree() {
  std::vector<DenseTree::Node> nodes(3);
  nodes[0] = {4, 0.5f, 1, 2, true};
  nodes[1].threshold_or_value = -1.25f;
  nodes[2].threshold_or_value = std::numeric_limits<float>::quiet_NaN();
  return DenseTree(std::move(nodes), {1, 2}, {3.5f, 0.0f, 0.0f}, {10.0f, 4.0f, 6.0f});
}

TEST(ModelJsonTrees, DenseTreeRoundTripAndBytes) {
  const DenseTree tree = two_leaf_tree();
  json j;
  dense_tree_to_json(j, tree);
  const DenseTree back = dense_tree_from_json(json::from_msgpack(json::to_msgpack(j)));
  // Fatal on mismatch, because the lines below index into the nodes.
  ASSERT_EQ(back.nodes.size(), 3u);
  EXPECT_EQ(back.nodes[0].feature_id, 4u);
  EXPECT_TRUE(back.nodes[0].default_left);
  EXPECT_EQ(back.nodes[1].threshold_or_value, -1.25f);
  EXPECT_TRUE(std::isnan(back.nodes[2].threshold_or_value));
  EXPECT_EQ(back.params.depth, 1u);
  EXPECT_EQ(back.params.n_leaves, 2u);
  EXPECT_EQ(back.gains, tree.gains);
  EXPECT_EQ(back.covers, tree.covers);

  // A single leaf, byte for byte: keys sorted, the leaf marker as uint32,
  // floats as float32, empty lists as empty arrays.
  DenseTree leaf({DenseTree::Node{kLeafFeature, 0.5f, 0, 0, false}}, {0, 1}, {0.0f}, {});
  // `j` still holds the first tree, so the exact bytes also require the writer to replace all of
  // its earlier content.
  dense_tree_to_json(j, leaf);
  const std::vector<std::uint8_t> bytes = json::to_msgpack(j);
  std::vector<std::uint8_t> want;
  const auto put = [&](std::initializer_list<std::uint8_t> b) { want.insert(want.end(), b); };
  // Appends a MessagePack short string: one byte of 0xa0 plus the length, then the characters.
  // This form ends at 31 characters; the longest key here, threshold_or_value, has 18 and starts
  // with 0xb2.
  const auto key = [&](std::string_view k) {
    want.push_back(static_cast<std::uint8_t>(0xa0 + k.size()));
    want.insert(want.end(), k.begin(), k.end());
  };
  // 0x85 opens a map of five entries and 0x90 is an empty array. The entries must be put in sorted
  // key order, as the JSON object stores them.
  put({0x85});
  key("covers"), put({0x90});
  key("depth"), put({0x00});
  key("gains"), put({0x91, 0xca, 0, 0, 0, 0});
  key("n_leaves"), put({0x01});
  // An array of one node, itself a map of five entries, which the remaining lines fill.
  key("nodes"), put({0x91, 0x85});
  key("default_left"), put({0xc2});
  key("feature_id"), put({0xce, 0xff, 0xff, 0xff, 0xff});
  key("left"), put({0x00});
  key("right"), put({0x00});
  // 0xca marks a float32, whose bytes follow with the highest first: 0x3f000000 is 0.5.
  key("threshold_or_value"), put({0xca, 0x3f, 0x00, 0x00, 0x00});
  EXPECT_EQ(bytes, want);
}

TEST(ModelJsonTrees, ReadersCheckKindsAndRanges) {
  json dense;
  dense_tree_to_json(dense, two_leaf_tree());
  json oblivious;
  // One split gives two leaves, the shape the checks at the end of this test expect to get back.
  oblivious_tree_to_json(oblivious, ObliviousTree({{2, 1.5f, false}}, {0.25f, -0.5f}, {2.0f}, {3.0f, 5.0f}));

  struct Case {
    const char* name;
    bool is_dense;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*mutate)(json&);
    const char* error;  // empty: accepted
  };
  // The two readers differ on covers: the dense one requires the key, though its array may be
  // empty, while the oblivious one accepts its absence but not a null in its place. A dense tree's
  // depth must be a real number, yet a node's left converts from true.
  const Case cases[] = {
      {"dense without covers", true, [](json& t) { t.erase("covers"); }, "key 'covers' not found"},
      {"dense empty covers", true, [](json& t) { t["covers"] = json::array(); }, ""},
      {"dense depth true", true, [](json& t) { t["depth"] = true; }, "type must be number, but is boolean"},
      {"node left true", true, [](json& t) { t["nodes"][0]["left"] = true; }, ""},
      {"node feature -1", true, [](json& t) { t["nodes"][0]["feature_id"] = -1; },
       "model: 'feature_id' holds -1, which is not an unsigned 32-bit integer"},
      {"node not a map", true, [](json& t) { t["nodes"][1] = 5; }, "cannot use at() with number"},
      {"nodes not an array", true, [](json& t) { t["nodes"] = "x"; }, "type must be array, but is string"},
      {"node default_left 1", true, [](json& t) { t["nodes"][0]["default_left"] = 1; },
       "type must be boolean, but is number"},
      {"extra keys", true, [](json& t) { t["extra"] = 1, t["nodes"][0]["x"] = 2; }, ""},
      {"oblivious without covers", false, [](json& t) { t.erase("covers"); }, ""},
      {"oblivious covers nil", false, [](json& t) { t["covers"] = nullptr; }, "type must be array, but is null"},
      {"oblivious depth ignored", false, [](json& t) { t["depth"] = "deep", t.erase("n_leaves"); }, ""},
      {"oblivious leaf string", false, [](json& t) { t["leaves"][1] = "x"; }, "type must be number, but is string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so each mutation starts from an intact tree.
    json t = c.is_dense ? dense : oblivious;
    c.mutate(t);
    const std::string error = error_of([&] {
      if (c.is_dense) {
        (void)dense_tree_from_json(t);
      } else {
        (void)oblivious_tree_from_json(t);
      }
    });
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // The stored depth of 9 has no effect: the tree comes back with depth 1 and two leaves, matching
  // its single split.
  json t = oblivious;
  t.erase("covers");
  t["depth"] = 9;
  const ObliviousTree back = oblivious_tree_from_json(t);
  EXPECT_TRUE(back.covers.empty());
  EXPECT_EQ(back.params.depth, 1u);
  EXPECT_EQ(back.params.n_leaves, 2u);
  t = dense;
  t["nodes"][0]["left"] = true;
  // The table showed that true is accepted as a child index; here it is seen to become 1.
  EXPECT_EQ(dense_tree_from_json(t).nodes[0].left, 1u);
}

}  // namespace
