/*
 * Converts configurations and trees to and from the JSON values a model file is made of. Writers
 * fill a value in place from the top down, so a parent owns each part before it is filled. Readers
 * fetch keys with at(), so a missing key throws, and pass numbers through read_number, which
 * refuses what the target type cannot hold before the library's unchecked conversion runs. Config
 * sections share one pair of templates driven by the field descriptors of the schema, while trees
 * are written out key by key. Releasing a finished value is a separate step that empties it from
 * the leaves upwards.
 */
#include "io/model_json.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "config/schema.hpp"

namespace tavrel {

using nlohmann::json;

namespace io::internal {
namespace {

// Gives the wording for out_of_range. The choice is made at compile time, and a type without a
// branch is still reported, as "a number".
template <class T>
const char* type_label() {
  if constexpr (std::is_same_v<T, float>) return "a float";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "an unsigned 8-bit integer";
  if constexpr (std::is_same_v<T, std::int32_t>) return "a signed 32-bit integer";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "an unsigned 32-bit integer";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
  return "a number";
}

// A node whose left is 4294967296 ends here with "model: 'left' holds 4294967296, which is not an
// unsigned 32-bit integer". The value comes as text because callers hold it as a double, a signed
// or an unsigned integer.
template <class T>
[[noreturn]] void out_of_range(std::string_view key, const std::string& value) {
  std::string message = "model: '";
  message.append(key).append("' holds ").append(value).append(", which is not ").append(type_label<T>());
  throw std::runtime_error(message);
}

// True when the integer `x` lies in T's range.
template <class T, class I>
bool integer_fits(I x) {
  // Negative values are settled first, because the comparison below casts to unsigned and would
  // turn -1 into 2^64 - 1. For a T without a sign they fail at once; for int32 they must reach at
  // least -2147483648.
  if constexpr (std::is_signed_v<I>) {
    if (x < 0) return std::is_signed_v<T> && x >= static_cast<I>(std::numeric_limits<T>::min());
  }
  return static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

}  // namespace

// Branches on how the library stored the number, not on T, since a writer may store a whole number
// as a float or the reverse. The range test has to come before the final get: that is a plain
// cast, which wraps integers silently and is undefined for a double outside an integer type's
// range.
template <class T>
T read_number(const json& v, std::string_view key) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if constexpr (std::is_same_v<T, float>) {
      // NaN and the infinities convert; a finite double beyond the float
      // range has no float value.
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        out_of_range<T>(key, format_shortest(d));
      }
    } else {
      // NaN and the infinities have no integer value, so an integer field refuses what a float
      // field accepts.
      if (!std::isfinite(d)) out_of_range<T>(key, format_shortest(d));
      // The fraction is dropped before the bounds are tested, as the cast will drop it. For uint8
      // the range is 0 up to but not including 256: 255.9 becomes 255 and passes, 256.0 is
      // refused, and -0.5 becomes zero and passes.
      const double t = std::trunc(d);
      // 2^64 and every bound of the narrower types are exact doubles.
      const double upper = std::is_same_v<T, std::uint64_t> ? 18446744073709551616.0
                                                            : static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      const double lower = static_cast<double>(std::numeric_limits<T>::min());
      if (!(t >= lower && t < upper)) out_of_range<T>(key, format_shortest(d));
    }
  } else if (v.is_number_unsigned()) {
    // Unsigned storage is tested before is_number_integer, which is true for it as well; read as
    // int64, a value above 2^63 - 1 would turn negative. A float target needs no test, because
    // every 64-bit integer lies within the float range, though large ones are rounded.
    if constexpr (std::is_integral_v<T>) {
      const auto u = v.get<std::uint64_t>();
      if (!integer_fits<T>(u)) out_of_range<T>(key, std::to_string(u));
    }
  } else if (v.is_number_integer()) {
    // Only values stored as signed get here, such as the negative numbers of a decoded document.
    // An int32 field takes -1, an unsigned one refuses it.
    if constexpr (std::is_integral_v<T>) {
      const auto s = v.get<std::int64_t>();
      if (!integer_fits<T>(s)) out_of_range<T>(key, std::to_string(s));
    }
  }
  // Booleans (where the type takes them) and the kind errors are the library's.
  return v.get<T>();
}

// The template's body is in this source file, so other sources can link only the types listed
// here. Another type needs a line here and, for a clear message, a branch in type_label.
template float read_number<float>(const json&, std::string_view);
template std::uint8_t read_number<std::uint8_t>(const json&, std::string_view);
template std::int32_t read_number<std::int32_t>(const json&, std::string_view);
template std::uint32_t read_number<std::uint32_t>(const json&, std::string_view);
template std::uint64_t read_number<std::uint64_t>(const json&, std::string_view);

// Guards the loops that follow it. The library lets a scalar be iterated as one element and null
// as none, so without this check a lone number would load as a list of one and null as an empty
// list. An empty array passes.
void require_array(const json& v) {
  if (!v.is_array()) (void)v.get<std::vector<int>>();  // the library's "type must be array" error
}

// Each element goes through read_number under the list's own key, so an error names the list and
// the value but not the position. One bad element fails the whole list.
template <class T>
std::vector<T> read_number_list(const json& v, std::string_view key) {
  require_array(v);
  std::vector<T> out;
  out.reserve(v.size());
  for (const json& e : v) out.push_back(read_number<T>(e, key));
  return out;
}

template std::vector<float> read_number_list<float>(const json&, std::string_view);
template std::vector<std::int32_t> read_number_list<std::int32_t>(const json&, std::string_view);

// Works depth first: when clear() destroys the children, each is already empty, so the library's
// destructor finds no nested values to gather in a temporary list, which would need memory. The
// container itself stays, as an empty array or object. The recursion goes one call deep per
// nesting level, so stack use follows the depth of the document.
void release(json& j) noexcept {
  // get_ptr yields null for a value of another kind, so strings, numbers and null fall through
  // both tests untouched.
  if (auto* elements = j.get_ptr<json::array_t*>()) {
    for (json& e : *elements) release(e);
    elements->clear();
  } else if (auto* entries = j.get_ptr<json::object_t*>()) {
    for (auto& entry : *entries) release(entry.second);
    entries->clear();
  }
}

}  // namespace io::internal

namespace {

using io::internal::read_number;
using io::internal::read_number_list;
using io::internal::require_array;

// A MessagePack string is UTF-8, and other bytes would reach Python and
// terminals; files that hold them (a path given as bytes, a name written by
// an older build) still load, each stray byte kept as its \xNN text.
std::string read_text(const json& v) { return utf8_text(v.get<std::string>()); }

std::vector<std::string> read_string_list(const json& v) {
  require_array(v);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json& e : v) out.push_back(read_text(e));
  return out;
}

// Fills `out` in place (see release in model_json.hpp).
void float_array(json& out, const std::vector<float>& values) {
  // Starts a fresh array, dropping whatever `out` held. Every float is exact as a double, so
  // reading it back gives the same float.
  out = json::array();
  for (const float x : values) out.push_back(static_cast<double>(x));
}

// Text is written as read_text reads it: a stray byte (a path given as
// Latin-1 bytes, say) as its \xNN text, so that the file holds only UTF-8
// and a load followed by a save keeps every byte.
// Fills `out` in place (see release in model_json.hpp).
template <class T>
void write_field(json& out, const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    out = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out = static_cast<std::uint64_t>(v);  // a number, never a character
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = utf8_text(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = json::array();
    for (const std::string& s : v) out.push_back(utf8_text(s));
  } else {
    out = v;
  }
}

// The counterpart of write_field. `out` is assigned only after the value has been read and
// checked, so a failing field keeps its former value.
template <class T>
void read_field(const json& v, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = read_text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Goes straight to the library, which accepts only a true boolean here; a 0 or 1 is an error.
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = read_string_list(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
    out = read_number_list<std::int32_t>(v, key);
  } else {
    // Everything else is taken to be a number, so a field of a new kind needs its own branch
    // above.
    out = read_number<T>(v, key);
  }
}

// Finds a section's descriptor by its position in all_sections, so these indices must follow the
// order of that tuple. The static_assert in to_json stops the build on a mismatch. A type without
// a branch makes this return void, which also fails to compile where the descriptor is stored.
template <class S>
constexpr auto section_of() {
  const auto& sections = config::internal::all_sections;
  if constexpr (std::is_same_v<S, DataConfig>) return std::get<0>(sections);
  if constexpr (std::is_same_v<S, BinMapperConfig>) return std::get<1>(sections);
  if constexpr (std::is_same_v<S, TreeConfig>) return std::get<2>(sections);
  if constexpr (std::is_same_v<S, SamplerConfig>) return std::get<3>(sections);
  if constexpr (std::is_same_v<S, BoosterConfig>) return std::get<4>(sections);
  if constexpr (std::is_same_v<S, DispatchConfig>) return std::get<5>(sections);
  if constexpr (std::is_same_v<S, MetricsConfig>) return std::get<6>(sections);
  if constexpr (std::is_same_v<S, ParallelConfig>) return std::get<7>(sections);
  if constexpr (std::is_same_v<S, ObjectiveConfig>) return std::get<8>(sections);
}

// The device ordinal belongs to the machine, not to the model.
constexpr std::string_view kSkippedField = "device_id";

}  // namespace

template <ConfigSubStruct T>
void to_json(json& j, const T& section) {
  // Made a map first: the library's own conversion of a null on insertion
  // leaves a broken value behind when its allocation fails.
  if (!j.is_object()) j = json::object();
  constexpr auto descriptor = section_of<T>();
  static_assert(std::is_same_v<typename decltype(descriptor)::record_type, T>);
  config::internal::for_each_field(descriptor, [&](const auto& field) {
    // The name is compared in every section, so a field called device_id would be left out
    // wherever it stood. from_json skips it in the same way; otherwise its at() would throw on
    // each file written here.
    if (field.name == kSkippedField) return;
    // The subscript inserts a null under the field's name and returns a reference to it, so the
    // value is filled inside the map and not built apart and moved in.
    write_field(j[std::string(field.name)], section.*(field.member));
  });
  // Both values are constants and do not come from the section.
  if constexpr (std::is_same_v<T, DataConfig>) {
    // The missing-value convention of the data: NaN, no sentinel.
    j["missing_nan"] = true;
    j["missing_sentinel"] = nullptr;
  }
}

// Every described field but the skipped one must be present, while extra keys are ignored. Fields
// are assigned one by one, so an exception leaves those before it already overwritten.
template <ConfigSubStruct T>
void from_json(const json& j, T& section) {
  constexpr auto descriptor = section_of<T>();
  config::internal::for_each_field(descriptor, [&](const auto& field) {
    if (field.name == kSkippedField) return;
    read_field(j.at(std::string(field.name)), field.name, section.*(field.member));
  });
}

// Generates the definitions other sources link against, one pair per section. A new section needs
// a line here, a branch in section_of and a line in both Config functions below.
#define TAVREL_SECTION_HOOKS(T)                     \
  template void to_json<T>(json&, const T&); \
  template void from_json<T>(const json&, T&);
TAVREL_SECTION_HOOKS(DataConfig)
TAVREL_SECTION_HOOKS(BinMapperConfig)
TAVREL_SECTION_HOOKS(TreeConfig)
TAVREL_SECTION_HOOKS(SamplerConfig)
TAVREL_SECTION_HOOKS(BoosterConfig)
TAVREL_SECTION_HOOKS(DispatchConfig)
TAVREL_SECTION_HOOKS(MetricsConfig)
TAVREL_SECTION_HOOKS(ParallelConfig)
TAVREL_SECTION_HOOKS(ObjectiveConfig)
#undef TAVREL_SECTION_HOOKS

void to_json(json& j, const Config& c) {
  if (!j.is_object()) j = json::object();
  // Each section is filled where it stays, so that `j` owns every part.
  to_json(j["data"], c.data);
  to_json(j["bin_mapper"], c.bin_mapper);
  // This key and "booster_config" differ from their member names; the reader below must use the
  // same spelling.
  to_json(j["tree_config"], c.tree);
  to_json(j["sampler"], c.sampler);
  to_json(j["booster_config"], c.booster);
  to_json(j["dispatch"], c.dispatch);
  to_json(j["metrics"], c.metrics);
  to_json(j["parallel"], c.parallel);
  to_json(j["objective"], c.objective);
}

// All nine sections are required. After an exception `c` may be partly overwritten and should be
// discarded.
void from_json(const json& j, Config& c) {
  from_json(j.at("data"), c.data);
  from_json(j.at("bin_mapper"), c.bin_mapper);
  from_json(j.at("tree_config"), c.tree);
  from_json(j.at("sampler"), c.sampler);
  from_json(j.at("booster_config"), c.booster);
  from_json(j.at("dispatch"), c.dispatch);
  from_json(j.at("metrics"), c.metrics);
  from_json(j.at("parallel"), c.parallel);
  from_json(j.at("objective"), c.objective);
}

// Adds its two keys to an object that may already hold others, so that they sit beside the tree's
// arrays and not in a nested map.
void to_json(json& j, const DenseTree::Params& p) {
  if (!j.is_object()) j = json::object();
  j["depth"] = static_cast<std::uint64_t>(p.depth);
  j["n_leaves"] = static_cast<std::uint64_t>(p.n_leaves);
}

// oblivious_tree_from_json does not read these two keys back; it builds the tree from its arrays
// alone.
void to_json(json& j, const ObliviousTree::Params& p) {
  if (!j.is_object()) j = json::object();
  j["depth"] = static_cast<std::uint64_t>(p.depth);
  j["n_leaves"] = static_cast<std::uint64_t>(p.n_leaves);
}

void to_json(json& j, const DenseTree::Node& n) {
  if (!j.is_object()) j = json::object();
  j["feature_id"] = n.feature_id;
  j["threshold_or_value"] = static_cast<double>(n.threshold_or_value);
  j["left"] = n.left;
  j["right"] = n.right;
  j["default_left"] = n.default_left;
}

void to_json(json& j, const ObliviousTree::LevelSplit& s) {
  if (!j.is_object()) j = json::object();
  j["feature_id"] = s.feature_id;
  j["threshold"] = static_cast<double>(s.threshold);
  j["default_left"] = s.default_left;
}

// Each number is checked against its type only. Whether left and right name nodes of the tree
// cannot be told from a single node.
void from_json(const json& j, DenseTree::Node& n) {
  n.feature_id = read_number<std::uint32_t>(j.at("feature_id"), "feature_id");
  n.threshold_or_value = read_number<float>(j.at("threshold_or_value"), "threshold_or_value");
  n.left = read_number<std::uint32_t>(j.at("left"), "left");
  n.right = read_number<std::uint32_t>(j.at("right"), "right");
  n.default_left = j.at("default_left").get<bool>();
}

void from_json(const json& j, ObliviousTree::LevelSplit& s) {
  s.feature_id = read_number<std::uint32_t>(j.at("feature_id"), "feature_id");
  s.threshold = read_number<float>(j.at("threshold"), "threshold");
  s.default_left = j.at("default_left").get<bool>();
}

void dense_tree_to_json(json& j, const DenseTree& tree) {
  // Clears keys left from earlier use; to_json then turns the null into an object.
  j = nullptr;
  to_json(j, tree.params);
  // The reference is used only until the loop ends, before further keys are added to `j`.
  json& nodes = j["nodes"];
  nodes = json::array();
  // Appends a null and fills it where it lies. The reference from emplace_back is used up before
  // the next append, which may move the elements.
  for (const DenseTree::Node& node : tree.nodes) to_json(nodes.emplace_back(), node);
  float_array(j["gains"], tree.gains);
  float_array(j["covers"], tree.covers);
}

void oblivious_tree_to_json(json& j, const ObliviousTree& tree) {
  j = nullptr;
  to_json(j, tree.params);
  json& splits = j["splits"];
  splits = json::array();
  for (const ObliviousTree::LevelSplit& split : tree.splits) to_json(splits.emplace_back(), split);
  float_array(j["leaves"], tree.leaves);
  float_array(j["gains"], tree.gains);
  float_array(j["covers"], tree.covers);
}

DenseTree dense_tree_from_json(const json& j) {
  const json& nodes_json = j.at("nodes");
  require_array(nodes_json);
  // Sized by the array actually present, not by the stored n_leaves, so a false count in the file
  // cannot make this allocate more.
  std::vector<DenseTree::Node> nodes(nodes_json.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) from_json(nodes_json[i], nodes[i]);
  const auto depth = read_number<std::uint64_t>(j.at("depth"), "depth");
  const auto n_leaves = read_number<std::uint64_t>(j.at("n_leaves"), "n_leaves");
  std::vector<float> gains = read_number_list<float>(j.at("gains"), "gains");
  std::vector<float> covers = read_number_list<float>(j.at("covers"), "covers");
  // The constructor runs only once every part has been read, so a bad value in any list throws
  // before a tree exists.
  return DenseTree(std::move(nodes), DenseTree::Params{depth, n_leaves}, std::move(gains), std::move(covers));
}

ObliviousTree oblivious_tree_from_json(const json& j) {
  const json& splits_json = j.at("splits");
  require_array(splits_json);
  std::vector<ObliviousTree::LevelSplit> splits(splits_json.size());
  for (std::size_t i = 0; i < splits.size(); ++i) from_json(splits_json[i], splits[i]);
  std::vector<float> leaves = read_number_list<float>(j.at("leaves"), "leaves");
  std::vector<float> gains = read_number_list<float>(j.at("gains"), "gains");
  std::vector<float> covers;
  // The one optional key: a tree stored without "covers" loads with an empty list, whereas a dense
  // tree must have it. When present, it is checked like the other lists.
  if (const auto it = j.find("covers"); it != j.end()) covers = read_number_list<float>(*it, "covers");
  return ObliviousTree(std::move(splits), std::move(leaves), std::move(gains), std::move(covers));
}

}  // namespace tavrel
