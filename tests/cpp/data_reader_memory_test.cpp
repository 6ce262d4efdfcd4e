// What the text readers allocate for hostile files: the dense table is sized
// by what the file can fill, never by a wide header or one large index alone.
// This program counts the bytes operator new hands out, so it is kept apart
// from the other reader tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "data/readers.hpp"

namespace {
std::atomic<std::size_t> g_allocated{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavrel {
namespace {

struct Outcome {
  std::string error;
  std::size_t allocated = 0;
};

template <class Parse>
Outcome run(Parse&& parse) {
  Outcome out;
  g_allocated.store(0);
  try {
    parse();
  } catch (const std::runtime_error& e) {
    out.error = e.what();
  }
  out.allocated = g_allocated.load();
  return out;
}

// 20,000 columns over 20,000 one-field lines would be 1.6 GB of zeros; the
// first line is already too short to be a row, so only it is sized.
TEST(ReaderMemory, WideHeaderOverShortLines) {
  std::string text = "y";
  for (int c = 1; c < 20000; ++c) text += ",x";
  text += '\n';
  for (int r = 0; r < 20000; ++r) text += "1\n";
  const Outcome o = run([&] { detail::csv::parse_text(text, "wide.csv", {}); });
  EXPECT_EQ(o.error, "csv::parse: column count mismatch in 'wide.csv': line 2 has 1 field where the header has 20000");
  EXPECT_LT(o.allocated, std::size_t{16} << 20);
}

// One large index in a short file: refused before the dense table exists
// (binning its columns would take far longer than reading the file). A
// moderately wide single row still reads.
TEST(ReaderMemory, SparseIndexBeyondTheFile) {
  struct Case {
    const char* text;
    const char* error;  // "" when read
  };
  for (const Case& c : {
           Case{"1 4000000000:1\n",
                "libsvm::parse: 'sparse.svm' is too sparse to hold densely (1 rows x 4000000000 features for 1 "
                "entries)"},
           Case{"1 3000000:1\n0 2:1\n",
                "libsvm::parse: 'sparse.svm' is too sparse to hold densely (2 rows x 3000000 features for 2 "
                "entries)"},
           Case{"1 100000:1\n",
                "libsvm::parse: 'sparse.svm' is too sparse to hold densely (1 rows x 100000 features for 1 "
                "entries)"},
           Case{"1 16000:1\n", ""},
       }) {
    const Outcome o = run([&] { detail::libsvm::parse_text(c.text, "sparse.svm", {}); });
    EXPECT_EQ(o.error, c.error) << c.text;
    if (*c.error != '\0') {
      EXPECT_LT(o.allocated, std::size_t{1} << 20) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavrel
