// Raw row buffers of the command-line records.

#include "cli/records.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tavrel;
using cli::FeatureBuffer;

TEST(FeatureBuffer, FromColumnBatches) {
  detail::ColumnBatch batch;
  FeatureBuffer b = cli::to_feature_buffer(batch);
  EXPECT_EQ(b.n_rows, 0u);
  EXPECT_EQ(b.n_features, 0u);
  EXPECT_TRUE(b.values.empty());

  // A table of labels alone still has its rows.
  batch.labels = {1, 2, 3};
  // With no columns, the row count comes from the labels, so three labels give a buffer of 3 rows
  // by 0 features.
  b = cli::to_feature_buffer(batch);
  EXPECT_EQ(b.n_rows, 3u);
  EXPECT_EQ(b.n_features, 0u);

  // Columns without values still count as features, giving 0 rows by 2 features.
  batch.labels.clear();
  batch.columns = {{}, {}};
  b = cli::to_feature_buffer(batch);
  EXPECT_EQ(b.n_rows, 0u);
  EXPECT_EQ(b.n_features, 2u);

  // NaN compares unequal to itself, so the cell at row 1, column 1 needs isnan where the others
  // can use equality.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  batch.columns = {{1, 2, 3}, {4, nan, 6}};
  batch.labels = {0, 0, 0};
  b = cli::to_feature_buffer(batch);
  const FeatureMatrix X = b.matrix();
  ASSERT_EQ(X.extent(0), 3u);
  ASSERT_EQ(X.extent(1), 2u);
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(X(r, 0), batch.columns[0][r]);
    if (r == 1) {
      EXPECT_TRUE(std::isnan(X(r, 1)));
    } else {
      EXPECT_EQ(X(r, 1), batch.columns[1][r]);
    }
  }

  batch.columns = {{1, 2, 3}, {4, 5}};
  EXPECT_THROW(cli::to_feature_buffer(batch), std::invalid_argument);
}

// Rows are contiguous: with 2 features, element (1, 0) is at index 1 * 2 + 0 = 2. That is 3 in
// values and 7 in outside once borrowed is set.
TEST(FeatureBuffer, BorrowedRowsWin) {
  const std::vector<float> outside = {9, 8, 7, 6};
  FeatureBuffer b;
  b.values = {1, 2, 3, 4};
  b.n_rows = 2;
  b.n_features = 2;
  EXPECT_EQ(b.matrix()(1, 0), 3.0f);
  b.borrowed = outside;
  EXPECT_EQ(b.matrix()(1, 0), 7.0f);
}

}  // namespace
