#include "booster/dump.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/numbers.hpp"

namespace tavrel::internal {

namespace {

// printf("%f") digits without the locale: round half to even at the sixth
// decimal; "nan", "-nan", "inf", "-inf" as the GNU C library writes them
// (the dump keeps a NaN's sign, unlike the other number texts).
void append_value(std::string& out, float value) {
  if (std::isnan(value) && std::signbit(value)) out += '-';
  out += format_fixed(static_cast<double>(value), 6);
}

// A cover truncated toward zero; NaN and negatives give 0 and anything from
// 2^64 up the largest value, instead of an undefined conversion.
void append_cover(std::string& out, float cover) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const double c = static_cast<double>(cover);
  std::uint64_t n = 0;
  if (c >= kTwoTo64) {
    n = UINT64_MAX;
  } else if (c > 0.0) {
    n = static_cast<std::uint64_t>(c);
  }
  out += std::to_string(n);
}

void append_feature(std::string& out, std::uint32_t feature, std::span<const std::string> names) {
  if (feature < names.size()) {
    out += names[feature];
  } else {
    out += 'f';
    out += std::to_string(feature);
  }
}

// "<name> <= <threshold> [nan->left] gain=<gain>"
void append_split(std::string& out, std::uint32_t feature, float threshold, bool default_left,
                  std::span<const float> gains, std::size_t index, std::span<const std::string> names) {
  append_feature(out, feature, names);
  out += " <= ";
  append_value(out, threshold);
  out += default_left ? " [nan->left]" : " [nan->right]";
  out += " gain=";
  append_value(out, index < gains.size() ? gains[index] : 0.0f);
}

// Headers "tree <i>:", or with classes (n_classes above 0) "tree <round>
// class <class>:" for round-major trees.
template <class Tree>
std::string dump_all(std::span<const Tree> trees, std::span<const std::string> feature_names,
                     std::size_t n_classes) {
  std::string text;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    text += "tree ";
    if (n_classes == 0) {
      text += std::to_string(i);
    } else {
      text += std::to_string(i / n_classes);
      text += " class ";
      text += std::to_string(i % n_classes);
    }
    text += ":\n";
    dump_tree(trees[i], feature_names, text);
  }
  return text;
}

}  // namespace

void dump_tree(const DenseTree& tree, std::span<const std::string> feature_names, std::string& out) {
  // Every index below is inside the nodes and every node comes once.
  validated_depth(tree, "dump_tree");
  struct Step {
    std::uint32_t node;
    std::size_t depth;
  };
  std::vector<Step> stack{{0u, 0u}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const DenseTree::Node& node = tree.nodes[step.node];
    out.append(2 * step.depth, ' ');
    if (node.is_leaf()) {
      out += "leaf=";
      append_value(out, node.threshold_or_value);
    } else {
      append_split(out, node.feature_id, node.threshold_or_value, node.default_left, tree.gains, step.node,
                   feature_names);
    }
    if (step.node < tree.covers.size()) {
      out += " cover=";
      append_cover(out, tree.covers[step.node]);
    }
    out += '\n';
    if (!node.is_leaf()) {
      stack.push_back({node.right, step.depth + 1});
      stack.push_back({node.left, step.depth + 1});
    }
  }
}

void dump_tree(const ObliviousTree& tree, std::span<const std::string> feature_names, std::string& out) {
  for (std::size_t level = 0; level < tree.splits.size(); ++level) {
    const ObliviousTree::LevelSplit& split = tree.splits[level];
    out += "level ";
    out += std::to_string(level);
    out += ": ";
    append_split(out, split.feature_id, split.threshold, split.default_left, tree.gains, level, feature_names);
    out += '\n';
  }
  out += "leaves:";
  for (const float value : tree.leaves) {
    out += ' ';
    append_value(out, value);
  }
  out += '\n';
  if (!tree.covers.empty()) {
    out += "covers:";
    for (const float cover : tree.covers) {
      out += ' ';
      append_cover(out, cover);
    }
    out += '\n';
  }
}

std::string dump_trees(std::span<const DenseTree> trees, std::span<const std::string> feature_names) {
  return dump_all(trees, feature_names, 0);
}

std::string dump_trees(std::span<const ObliviousTree> trees, std::span<const std::string> feature_names) {
  return dump_all(trees, feature_names, 0);
}

std::string dump_class_trees(std::span<const DenseTree> trees, std::size_t n_classes,
                             std::span<const std::string> feature_names) {
  return dump_all(trees, feature_names, n_classes);
}

std::string dump_class_trees(std::span<const ObliviousTree> trees, std::size_t n_classes,
                             std::span<const std::string> feature_names) {
  return dump_all(trees, feature_names, n_classes);
}

}  // namespace tavrel::internal
