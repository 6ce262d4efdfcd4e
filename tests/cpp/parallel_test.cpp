#include "common/parallel.hpp"

#include <gtest/gtest.h>

TEST(Smoke, Builds) { EXPECT_GE(tavrel::parallel::effective_threads(), 1); }
