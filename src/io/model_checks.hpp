#pragma once
// What the model loader demands of a file beyond kinds and number ranges.
// A model file is the one input that strangers hand to users, and every
// later operation walks its trees and bin mappers unchecked, so the loader
// refuses anything those walks could not survive. Each check throws
// std::runtime_error with a "model: " message and changes nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "data/bin_mapper.hpp"
#include "tree/tree.hpp"

namespace tavrel::io::internal {

// Deepest nesting of arrays and maps that a model document needs is 5; the
// decoder recurses per level, so deeper files are refused before decoding.
inline constexpr std::size_t kMaxModelNesting = 64;

// The depth a trained dense tree can reach (tree.max_depth is 8-bit).
inline constexpr std::size_t kMaxDenseDepth = 255;

// Whether the first MessagePack value in `bytes` nests its arrays and maps
// deeper than `max_depth`. The scan keeps an explicit stack and stops
// (returning false) at the first byte it cannot follow, leaving such bytes
// to the decoder's own errors; a container cut short by the end of the file
// counts as deep as the elements present, which the decoder reaches first.
bool nests_deeper_than(std::span<const std::uint8_t> bytes, std::size_t max_depth);

// Tree `index` of a model with `n_features` bin mappers. Dense: at least one
// node; every split's feature below n_features and every leaf's value finite;
// from the root, children in range, no node reached twice (no cycle, no
// shared child), no path deeper than the stored depth, which is at most
// kMaxDenseDepth. Oblivious: fewer than 32 levels, 2^levels leaves, all
// finite, every level's feature below n_features.
void check_tree(const DenseTree& tree, std::size_t index, std::size_t n_features);
void check_tree(const ObliviousTree& tree, std::size_t index, std::size_t n_features);

// An initial score (`name` as the message shows it): never NaN, infinite only
// where `infinity_allowed` (logloss labels of one class give an infinite one).
void check_initial_score(float value, const std::string& name, bool infinity_allowed);

// Bin mapper `index`: at least one cut, none NaN, ascending (ties allowed:
// a feature holding infinities repeats them), ending in +infinity, and few
// enough for 16-bit bins.
void check_bin_mapper(const BinMapper& mapper, std::size_t index);

}  // namespace tavrel::io::internal
