#include "io/model_checks.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/numbers.hpp"
#include "data/bin_mappers.hpp"
#include "tree/levelwise_grower.hpp"

namespace tavrel::io::internal {
namespace {

[[noreturn]] void malformed_tree(std::size_t index, const std::string& what) {
  throw std::runtime_error("model: tree " + std::to_string(index) + " " + what);
}

// Training gives every leaf a finite value; anything else would turn every
// prediction through the leaf NaN or infinite.
void check_leaf_value(float value, std::size_t index, const char* kind, std::size_t position) {
  if (!std::isfinite(value)) {
    malformed_tree(index, kind + std::to_string(position) + " has the value " + format_shortest(value) +
                              "; leaf values must be finite");
  }
}

void check_feature(std::uint32_t feature, std::size_t index, std::size_t n_features) {
  if (feature >= n_features) {
    malformed_tree(index, "splits on feature " + std::to_string(feature) + " but the model has " +
                              std::to_string(n_features) + " features");
  }
}

// Big-endian length of `width` bytes at p.
std::uint64_t read_be(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

DocumentScan scan_document(std::span<const std::uint8_t> bytes, std::size_t max_depth) {
  // Heap bytes the decoder's document takes per part: a value's 16-byte slot
  // in an array (twice that while the array grows by doubling), a map
  // entry's tree node holding its key and value, and the heap object behind
  // an array, a map, a string or a binary value; strings beyond 15 bytes hold
  // their text apart. Allocator rounding is counted.
  constexpr std::uint64_t kArraySlot = 32, kMapEntry = 96, kArrayBody = 32, kMapBody = 64, kStringBody = 48;
  const auto text_bytes = [](std::uint64_t len) -> std::uint64_t { return len > 15 ? (len + 16) / 16 * 16 + 16 : 0; };

  DocumentScan scan;
  scan.decoded_bytes = 16;  // the root's own value
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  struct Open {
    std::uint64_t remaining;  // values still to come (a map counts keys and values)
    bool map;
  };
  std::vector<Open> open;
  for (;;) {
    if (pos >= n) return scan;
    // Where this value sits: a key, a map's value, an array element or the root.
    const bool is_key = !open.empty() && open.back().map && open.back().remaining % 2 == 0;
    if (!open.empty() && !open.back().map) scan.decoded_bytes += kArraySlot;
    if (is_key) scan.decoded_bytes += kMapEntry;

    const std::uint8_t b = bytes[pos++];
    std::uint64_t items = 0;  // elements of a container (a map counts keys and values)
    bool container = false;
    bool map = false;
    bool text = false;       // a string or binary value, whose payload is `skip`
    std::uint64_t skip = 0;  // payload bytes of a scalar
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      skip = 0;
    } else if (b >= 0x80 && b <= 0x8f) {
      container = map = true;
      items = 2u * (b & 0x0fu);
    } else if (b >= 0x90 && b <= 0x9f) {
      container = true;
      items = b & 0x0fu;
    } else if (b >= 0xa0 && b <= 0xbf) {
      text = true;
      skip = b & 0x1fu;
    } else {
      // Fixed-size scalars, then the length-prefixed kinds.
      std::size_t len_width = 0;
      std::uint64_t extra = 0;
      switch (b) {
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xca: case 0xce: case 0xd2: skip = 4; break;
        case 0xcb: case 0xcf: case 0xd3: skip = 8; break;
        case 0xd4: skip = 2; text = true; break;
        case 0xd5: skip = 3; text = true; break;
        case 0xd6: skip = 5; text = true; break;
        case 0xd7: skip = 9; text = true; break;
        case 0xd8: skip = 17; text = true; break;
        case 0xc4: case 0xd9: len_width = 1; break;
        case 0xc5: case 0xda: len_width = 2; break;
        case 0xc6: case 0xdb: len_width = 4; break;
        case 0xc7: len_width = 1; extra = 1; break;
        case 0xc8: len_width = 2; extra = 1; break;
        case 0xc9: len_width = 4; extra = 1; break;
        case 0xdc: len_width = 2; container = true; break;
        case 0xdd: len_width = 4; container = true; break;
        case 0xde: len_width = 2; container = map = true; break;
        case 0xdf: len_width = 4; container = map = true; break;
        default: return scan;  // 0xc1: no value begins with it
      }
      if (len_width != 0) {
        if (n - pos < len_width) return scan;
        const std::uint64_t len = read_be(bytes.data() + pos, len_width);
        pos += len_width;
        if (container) {
          items = map ? 2 * len : len;
        } else {
          skip = len + extra;
          text = true;
        }
      }
    }

    if (container) {
      scan.decoded_bytes += map ? kMapBody : kArrayBody;
      if (items > 0) {
        if (open.size() >= max_depth) {
          scan.too_deep = true;
          return scan;
        }
        // A container that claims more elements than bytes remain is still
        // followed: the decoder reads the elements that are there (growing
        // by appending, never by the claimed length) before it finds the end
        // of the file.
        open.push_back({items, map});
        continue;
      }
    }
    if (skip > n - pos) return scan;
    pos += static_cast<std::size_t>(skip);
    // A key's text lives in its map entry; a string or binary value's in its
    // own heap object.
    if (text) scan.decoded_bytes += (is_key ? 0 : kStringBody) + text_bytes(skip);
    // A value is complete: close every container it completes.
    while (!open.empty()) {
      if (--open.back().remaining > 0) break;
      open.pop_back();
    }
    if (open.empty()) return scan;
  }
}

void check_tree(const DenseTree& tree, std::size_t index, std::size_t n_features) {
  const std::size_t n_nodes = tree.nodes.size();
  if (n_nodes == 0) malformed_tree(index, "has no nodes");
  // Every split counts for importance and every leaf is dumped, reachable or not.
  for (std::size_t id = 0; id < n_nodes; ++id) {
    const DenseTree::Node& node = tree.nodes[id];
    if (node.is_leaf()) {
      check_leaf_value(node.threshold_or_value, index, "leaf node ", id);
    } else {
      check_feature(node.feature_id, index, n_features);
    }
  }
  const std::size_t stored_depth = tree.params.depth;
  if (stored_depth > kMaxDenseDepth) {
    malformed_tree(index, "has depth " + std::to_string(stored_depth) + "; at most " +
                              std::to_string(kMaxDenseDepth) + " is supported");
  }
  std::vector<bool> seen(n_nodes, false);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0u, 0u}};
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    if (seen[id]) malformed_tree(index, "reaches node " + std::to_string(id) + " twice");
    seen[id] = true;
    const DenseTree::Node& node = tree.nodes[id];
    if (node.is_leaf()) continue;
    if (node.left >= n_nodes || node.right >= n_nodes) {
      malformed_tree(index, "node " + std::to_string(id) + " has a child outside its " + std::to_string(n_nodes) +
                                " nodes");
    }
    if (depth + 1 > stored_depth) {
      malformed_tree(index, "is deeper than its stored depth " + std::to_string(stored_depth));
    }
    stack.emplace_back(node.right, depth + 1);
    stack.emplace_back(node.left, depth + 1);
  }
}

void check_tree(const ObliviousTree& tree, std::size_t index, std::size_t n_features) {
  const std::size_t levels = tree.splits.size();
  if (levels > kMaxObliviousLevels) {
    malformed_tree(index, "has " + std::to_string(levels) + " levels; at most " +
                              std::to_string(kMaxObliviousLevels) + " are supported");
  }
  if (tree.leaves.size() != (std::size_t{1} << levels)) {
    malformed_tree(index, "has " + std::to_string(levels) + " levels but " + std::to_string(tree.leaves.size()) +
                              " leaves; a symmetric tree has 2^levels");
  }
  for (const ObliviousTree::LevelSplit& split : tree.splits) check_feature(split.feature_id, index, n_features);
  for (std::size_t leaf = 0; leaf < tree.leaves.size(); ++leaf) {
    check_leaf_value(tree.leaves[leaf], index, "leaf ", leaf);
  }
}

void check_class_count(const Config& config) {
  const std::uint32_t classes = config.objective.n_classes;
  if (config.dispatch.objective_name == "softmax" && classes > kMaxClasses) {
    throw std::runtime_error("model: objective.n_classes is " + std::to_string(classes) + "; at most " +
                             std::to_string(kMaxClasses) + " classes are supported");
  }
}

void check_initial_score(float value, const std::string& name, bool infinity_allowed) {
  if (std::isnan(value) || (std::isinf(value) && !infinity_allowed)) {
    const char* rule = infinity_allowed ? "; an initial score cannot be NaN" : "; initial scores must be finite";
    throw std::runtime_error("model: " + name + " is " + format_shortest(value) + rule);
  }
}

void check_bin_mapper(const BinMapper& mapper, std::size_t index) {
  const std::vector<float>& cuts = mapper.cuts;
  const auto fail = [&](const std::string& what) {
    throw std::runtime_error("model: bin mapper " + std::to_string(index) + " " + what);
  };
  if (cuts.empty()) fail("has no cuts");
  if (cuts.size() > detail::kMaxBinsPerFeature) {
    fail("has " + std::to_string(cuts.size()) + " cuts; 16-bit bins hold at most " +
         std::to_string(detail::kMaxBinsPerFeature));
  }
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (std::isnan(cuts[i])) fail("has a NaN cut");
    if (i > 0 && cuts[i] < cuts[i - 1]) fail("has cuts out of order");
  }
  if (cuts.back() != std::numeric_limits<float>::infinity()) fail("does not end with +infinity");
}

}  // namespace tavrel::io::internal
