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

#include "config/config.hpp"
#include "data/bin_mapper.hpp"
#include "tree/tree.hpp"

namespace tavrel::io::internal {

// Deepest nesting of arrays and maps that a model document needs is 5; the
// decoder recurses per level, so deeper files are refused before decoding.
inline constexpr std::size_t kMaxModelNesting = 64;

// The depth a trained dense tree can reach (tree.max_depth is 8-bit).
inline constexpr std::size_t kMaxDenseDepth = 255;

// What decoding the first MessagePack value in `bytes` would build: whether
// it nests its arrays and maps deeper than `max_depth` (the decoder recurses
// per level), and about how many heap bytes its document would take. The
// scan keeps an explicit stack and stops at the first byte it cannot follow
// (or at the depth limit), leaving such bytes to the decoder's own errors; a
// container cut short by the end of the file counts the elements present,
// which the decoder reaches first.
struct DocumentScan {
  bool too_deep = false;
  std::uint64_t decoded_bytes = 0;
};
DocumentScan scan_document(std::span<const std::uint8_t> bytes, std::size_t max_depth);

// A document may take at most this many bytes of memory per byte of the file
// (beyond kDecodedFloorBytes) by the scan's count: models written by this
// system take less than 20 (the most for many features of one cut and a
// one-letter name), while a file of one-byte empty arrays, strings or maps
// would take 64 to 96.
inline constexpr std::uint64_t kMaxDecodedBytesPerFileByte = 32;
inline constexpr std::uint64_t kDecodedFloorBytes = std::uint64_t{64} << 20;

// Tree `index` of a model with `n_features` bin mappers. Dense: at least one
// node; every split's feature below n_features and every leaf's value finite;
// from the root, children in range, no node reached twice (no cycle, no
// shared child), no path deeper than the stored depth, which is at most
// kMaxDenseDepth. Oblivious: fewer than 32 levels, 2^levels leaves, all
// finite, every level's feature below n_features.
void check_tree(const DenseTree& tree, std::size_t index, std::size_t n_features);
void check_tree(const ObliviousTree& tree, std::size_t index, std::size_t n_features);

// A softmax model of more than kMaxClasses classes, which training cannot
// give: its scoring would take time and memory for every class whatever the
// file holds ("model: objective.n_classes is <n>; at most <max> classes are
// supported").
void check_class_count(const Config& config);

// An initial score (`name` as the message shows it): never NaN, infinite only
// where `infinity_allowed` (logloss labels of one class give an infinite one).
void check_initial_score(float value, const std::string& name, bool infinity_allowed);

// Bin mapper `index`: at least one cut, none NaN, ascending (ties allowed:
// a feature holding infinities repeats them), ending in +infinity, and few
// enough for 16-bit bins.
void check_bin_mapper(const BinMapper& mapper, std::size_t index);

}  // namespace tavrel::io::internal
