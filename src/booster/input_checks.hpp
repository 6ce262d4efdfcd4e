#pragma once
// The refusals every row operation of a booster shares: inputs that would
// make the trees read outside X, or the operation write outside its output,
// are std::invalid_argument before any work, with messages "<operation>: ...".

#include <cstddef>
#include <span>
#include <string>

#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// Rows are numbered with 32 bits inside the trees' routing.
inline constexpr std::size_t kMaxPredictRows = std::size_t{0xFFFFFFFFu};

// 1 + the largest feature id any of the trees splits on; 0 when none splits.
// Unreachable dense nodes count too.
template <class Tree>
std::size_t required_columns(std::span<const Tree> trees);

[[noreturn]] void refuse(const char* who, const std::string& what);

// More than kMaxPredictRows rows.
void check_row_limit(const char* who, std::size_t rows);

// X narrower than `required` columns (1 + the largest split feature).
void check_columns(const char* who, FeatureMatrix X, std::size_t required);

// An output of n per-row elements longer than X has rows.
void check_output_rows(const char* who, std::size_t n, FeatureMatrix X);

// An output shorter than a block of outer x inner elements (compared by
// division, so a huge product cannot wrap); the names label the two counts
// in the message ("3 stages x 5 rows").
void check_output_block(const char* who, std::size_t out_size, std::size_t outer, const char* outer_name,
                        std::size_t inner, const char* inner_name);

// An output (or score buffer) of `size` values that needs at least `needed`,
// counted in `what` ("5 rows").
void check_output_at_least(const char* who, std::size_t size, std::size_t needed, const char* what);

// Fewer labels than rows (or scores): the loss would read past them.
void check_label_count(const char* who, std::size_t n_labels, std::size_t n, const char* what);

extern template std::size_t required_columns<DenseTree>(std::span<const DenseTree>);
extern template std::size_t required_columns<ObliviousTree>(std::span<const ObliviousTree>);

}  // namespace tavrel::internal
