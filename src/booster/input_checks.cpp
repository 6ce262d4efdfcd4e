/*
 * Works out how many columns a set of trees needs and turns unfit row counts, widths, outputs and
 * label counts into std::invalid_argument. Each check compares sizes alone and reads no row, and
 * all of them throw through one helper that puts the operation's name before the message.
 */
#include "booster/input_checks.hpp"

#include <algorithm>
#include <stdexcept>

namespace tavrel::internal {

namespace {

std::size_t split_columns(const DenseTree& tree) {
  std::size_t cols = 0;
  for (const DenseTree::Node& node : tree.nodes) {
    // The id is widened before 1 is added, so with a 64-bit size_t the largest 32-bit id cannot
    // wrap to 0.
    if (!node.is_leaf()) cols = std::max(cols, std::size_t{node.feature_id} + 1);
  }
  return cols;
}

std::size_t split_columns(const ObliviousTree& tree) {
  std::size_t cols = 0;
  for (const ObliviousTree::LevelSplit& split : tree.splits) {
    cols = std::max(cols, std::size_t{split.feature_id} + 1);
  }
  return cols;
}

}  // namespace

template <class Tree>
std::size_t required_columns(std::span<const Tree> trees) {
  std::size_t cols = 0;
  for (const Tree& tree : trees) cols = std::max(cols, split_columns(tree));
  return cols;
}

void refuse(const char* who, const std::string& what) { throw std::invalid_argument(std::string(who) + ": " + what); }

void check_row_limit(const char* who, std::size_t rows) {
  if (rows > kMaxPredictRows) {
    refuse(who, std::to_string(rows) + " rows to score; at most " + std::to_string(kMaxPredictRows) +
                    " are supported");
  }
}

void check_columns(const char* who, FeatureMatrix X, std::size_t required) {
  if (X.extent(1) < required) {
    refuse(who, "X has " + std::to_string(X.extent(1)) + " columns but the trees split on feature id " +
                    std::to_string(required - 1));
  }
}

void check_output_rows(const char* who, std::size_t n, FeatureMatrix X) {
  if (n > X.extent(0)) {
    refuse(who, "output has " + std::to_string(n) + " elements but X has only " + std::to_string(X.extent(0)) +
                    " rows");
  }
}

void check_output_block(const char* who, std::size_t out_size, std::size_t outer, const char* outer_name,
                        std::size_t inner, const char* inner_name) {
  // The zero tests come first and keep the division defined. For 3 x 5, 14 values give 14 / 5 = 2,
  // below 3, and are refused; 15 give 3 and pass.
  if (outer != 0 && inner != 0 && out_size / inner < outer) {
    refuse(who, "output holds " + std::to_string(out_size) + " values, fewer than " + std::to_string(outer) + " " +
                    outer_name + " x " + std::to_string(inner) + " " + inner_name);
  }
}

void check_output_at_least(const char* who, std::size_t size, std::size_t needed, const char* what) {
  if (size < needed) {
    refuse(who, "output holds " + std::to_string(size) + " values, fewer than " + std::to_string(needed) + " " +
                    what);
  }
}

void check_label_count(const char* who, std::size_t n_labels, std::size_t n, const char* what) {
  if (n_labels < n) refuse(who, std::to_string(n_labels) + " labels for " + std::to_string(n) + " " + what);
}

// The template's body is visible only here, so each further tree kind needs its own instantiation.
template std::size_t required_columns<DenseTree>(std::span<const DenseTree>);
template std::size_t required_columns<ObliviousTree>(std::span<const ObliviousTree>);

}  // namespace tavrel::internal
