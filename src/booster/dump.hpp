#pragma once
// The text dump of a model's trees: per tree a header line "tree <i>:" and
// then the tree's own lines. Leaf values and thresholds are written as
// stored (no learning rate, no initial score), in fixed notation with six
// decimals as printf's "%f" writes them, but without the locale; covers as
// unsigned integers.

#include <cstddef>
#include <span>
#include <string>

#include "tree/tree.hpp"

namespace tavrel::internal {

// Appends a dense tree in pre-order from node 0, one line per node indented
// two spaces per level: "leaf=<value>" or "<name> <= <threshold>
// [nan->left|right] gain=<gain>", then " cover=<n>" when the node has a
// cover entry. A feature without a name prints as "f<id>". The tree is
// checked first: one that is not a tree below node 0 (no nodes, a child
// index out of range, a node reached twice) throws std::invalid_argument
// "dump_tree: ..." and appends nothing.
void dump_tree(const DenseTree& tree, std::span<const std::string> feature_names, std::string& out);

// Appends one line per level ("level <l>: <name> <= <threshold> ... gain=<g>"),
// the "leaves:" line and, when covers are stored, the "covers:" line.
void dump_tree(const ObliviousTree& tree, std::span<const std::string> feature_names, std::string& out);

// "tree <i>:\n" and the tree's lines for every tree in order; empty when
// there are no trees.
std::string dump_trees(std::span<const DenseTree> trees, std::span<const std::string> feature_names);
std::string dump_trees(std::span<const ObliviousTree> trees, std::span<const std::string> feature_names);

// Round-major trees of n_classes (at least 1) classes: "tree <round> class
// <class>:\n" (round i / n_classes, class i mod n_classes) and the tree's
// lines for every tree i in order; empty when there are no trees.
std::string dump_class_trees(std::span<const DenseTree> trees, std::size_t n_classes,
                             std::span<const std::string> feature_names);
std::string dump_class_trees(std::span<const ObliviousTree> trees, std::size_t n_classes,
                             std::span<const std::string> feature_names);

}  // namespace tavrel::internal
