#pragma once
// The JSON forms of the configuration and of the trees inside a model file:
// the JSON library's conversion hooks (to_json / from_json, found by
// argument-dependent lookup) and the tree writers and readers. Only the io
// units and their tests include this header; it needs only the library's
// forward declarations.
//
// Readers convert every stored number into its field's type under the JSON
// library's rules (any number or a boolean into 32-bit, 8-bit and float
// fields; numbers only into 64-bit ones), except that a number the field
// cannot hold (out of range, or NaN or infinite for an integer field) is
// refused with std::runtime_error "model: '<key>' holds <value>, ..." rather
// than wrapped. A string that is not valid UTF-8 loads, each stray byte kept
// as its \xNN text (utf8_text). Wrong kinds and missing keys raise the
// library's own errors.

#include <concepts>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.hpp"
#include "tree/tree.hpp"

namespace tavrel {

// The nine section records of Config.
template <class T>
concept ConfigSubStruct =
    std::same_as<T, DataConfig> || std::same_as<T, BinMapperConfig> || std::same_as<T, TreeConfig> ||
    std::same_as<T, SamplerConfig> || std::same_as<T, BoosterConfig> || std::same_as<T, DispatchConfig> ||
    std::same_as<T, MetricsConfig> || std::same_as<T, ParallelConfig> || std::same_as<T, ObjectiveConfig>;

// The nine section maps under "data", "bin_mapper", "tree_config", "sampler",
// "booster_config", "dispatch", "metrics", "parallel" and "objective";
// parallel.device_id is neither written nor read.
void to_json(nlohmann::json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

// One section: every field under its key, in schema order. Fields read
// before a failure stay in the record.
template <ConfigSubStruct T>
void to_json(nlohmann::json& j, const T& section);
template <ConfigSubStruct T>
void from_json(const nlohmann::json& j, T& section);

void to_json(nlohmann::json& j, const DenseTree::Params& p);
void to_json(nlohmann::json& j, const ObliviousTree::Params& p);
void to_json(nlohmann::json& j, const DenseTree::Node& n);
void to_json(nlohmann::json& j, const ObliviousTree::LevelSplit& s);
void from_json(const nlohmann::json& j, DenseTree::Node& n);
void from_json(const nlohmann::json& j, ObliviousTree::LevelSplit& s);

// One tree's map. The readers check kinds and number ranges only; the shape
// of a tree (child indices, leaf counts) is validated by the loader.
void dense_tree_to_json(nlohmann::json& j, const DenseTree& tree);
void oblivious_tree_to_json(nlohmann::json& j, const ObliviousTree& tree);
DenseTree dense_tree_from_json(const nlohmann::json& j);
ObliviousTree oblivious_tree_from_json(const nlohmann::json& j);

namespace io::internal {

// `v` converted to T (a 32-bit or 64-bit integer, an unsigned 8-bit one or a
// float) under the rules above; `key` names the value in the error.
template <class T>
T read_number(const nlohmann::json& v, std::string_view key);

// Throws the JSON library's "type must be array" error unless `v` is an array.
void require_array(const nlohmann::json& v);

// An array of numbers, each read with read_number<T>.
template <class T>
std::vector<T> read_number_list(const nlohmann::json& v, std::string_view key);

// The JSON library's destructor first moves a container's elements onto a
// heap stack as long as the container, an allocation inside a noexcept
// destructor that ends the process when memory has run out, as it has when
// a save or load fails with std::bad_alloc. Emptying every container from
// the leaves up leaves it nothing to move: `release` frees `j`'s content
// without allocating, and a ReleasedOnExit guard does so for a document
// however its scope ends. Documents built here are filled in place, never
// through local containers, so that a guarded root owns every part.
void release(nlohmann::json& j) noexcept;

class ReleasedOnExit {
 public:
  explicit ReleasedOnExit(nlohmann::json& j) : j_(j) {}
  ~ReleasedOnExit() { release(j_); }
  ReleasedOnExit(const ReleasedOnExit&) = delete;
  ReleasedOnExit& operator=(const ReleasedOnExit&) = delete;

 private:
  nlohmann::json& j_;
};

}  // namespace io::internal
}  // namespace tavrel
