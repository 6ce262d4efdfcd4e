// The histogram engine's kernels emulated on the host from their contracts,
// block by block. Every pointer is read through a bounds-checked view of
// its device block, and each kernel checks that it got the block size it is
// written for and the shared memory it needs. Where the device fixes an
// order of additions (root sums, warp sums and scans, the level gain table),
// the emulation adds in that order, so results agree bit for bit; the
// histogram atomics have no fixed order and are added in row order.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cuda/device_math.hpp"
#include "cuda/engine_kernels.hpp"
#include "fake_cuda/fake_cuda_internal.hpp"

namespace tavrel::cuda_detail {
namespace {

using fake_cuda::internal::device_view;
using fake_cuda::internal::emulate_1d;
using fake_cuda::internal::emulate_blocks;
using fake_cuda::internal::Fault;
using fake_cuda::internal::View;
using std::uint32_t;
using std::uint64_t;

// The kernel bodies size their lane arrays and compute their strides from a compile-time thread
// count, so a launch with another block width would skip or repeat elements.
void require_threads(const LaunchShape& shape, uint32_t threads) {
  if (shape.block.x != threads || shape.block.y != 1 || shape.block.z != 1) {
    throw Fault("written for " + std::to_string(threads) + " threads per block, launched with " +
                std::to_string(shape.block.x));
  }
}

// Only a shortage throws; a launch may reserve more than the block needs. The histogram bodies
// call this per block, because the need depends on the feature or tile.
void require_shared(const LaunchShape& shape, uint64_t bytes) {
  if (bytes > shape.shared_bytes) {
    throw Fault("needs " + std::to_string(bytes) + " bytes of shared memory, launched with " +
                std::to_string(shape.shared_bytes));
  }
}

// The sum over 32 lanes by shuffle down with offsets 16, 8, 4, 2, 1, as
// lane 0 receives it.
double warp_tree_sum(double v[32]) {
  // Going up through l is what makes the in-place update right: v[l + offset] is read before its
  // own turn to change. After offset 16 lane 0 holds v0 + v16, after offset 8 it holds (v0 + v16)
  // + (v8 + v24), and so on.
  for (uint32_t offset = 16; offset > 0; offset /= 2) {
    for (uint32_t l = 0; l + offset < 32; ++l) v[l] = v[l] + v[l + offset];
  }
  // The other entries now hold partial sums, so a caller that still needs its input must pass a
  // copy.
  return v[0];
}

// ---------------------------------------------------------------------------
// Gradient pairs and the root.

}  // namespace

// Indices are dealt out in turn: thread t of block b starts at b * kPairThreads + t and steps over
// the whole grid's threads. Each index below n is written once for any nonzero grid width, even
// one too small to give every element its own thread.
void launch_interleave_kernel(const LaunchShape& shape, const float* g, const float* h, uint32_t n, Float2* gh) {
  emulate_blocks("interleave_kernel", shape, [&] {
    require_threads(shape, kPairThreads);
    // The stride and the index are 64-bit, so the last step past a large n ends the loop instead
    // of wrapping round to a small index.
    return [gv = device_view(g, "g"), hv = device_view(h, "h"), out = device_view(gh, "gh"), n,
            stride = uint64_t{shape.grid.x} * kPairThreads](const Dim3& b) {
      for (uint32_t t = 0; t < kPairThreads; ++t) {
        for (uint64_t i = uint64_t{b.x} * kPairThreads + t; i < n; i += stride) out[i] = Float2{gv[i], hv[i]};
      }
    };
  });
}

// Each thread writes at most one element, so unlike the strided kernels the grid must supply at
// least n threads. The surplus threads of the last block are dropped by the test on n.
void launch_iota_kernel(const LaunchShape& shape, uint32_t* out, uint32_t n) {
  emulate_1d("iota_kernel", shape, [&] {
    require_threads(shape, kPairThreads);
    return [o = device_view(out, "out"), n](uint32_t i) {
      if (i < n) o[i] = i;
    };
  });
}

// First half of the root sum. Each thread adds its own strided elements, the block then folds the
// thread sums into one partial, and pass 2 adds the partials. The result depends on this exact
// grouping, so changing the stride or the fold changes the low bits.
void launch_sum_gh_pass1_kernel(const LaunchShape& shape, const Float2* gh, uint32_t n, Double2* partials) {
  emulate_blocks("sum_gh_pass1_kernel", shape, [&] {
    require_threads(shape, kPairThreads);
    // The stride below is built from kSumBlocks, not from the grid. A smaller grid would leave
    // elements out, and a larger one would count some twice, since block 64 would start on an
    // element that block 0 already visits.
    if (shape.grid.x != kSumBlocks) throw Fault("written for 64 blocks");
    return [in = device_view(gh, "gh"), out = device_view(partials, "partials"), n](const Dim3& b) {
      double sg[kPairThreads], sh[kPairThreads];
      for (uint32_t t = 0; t < kPairThreads; ++t) {
        double g = 0.0, h = 0.0;
        // Widening to double comes before the addition, so the float inputs are not rounded
        // against a float running sum.
        for (uint64_t i = uint64_t{b.x} * kPairThreads + t; i < n; i += kSumBlocks * kPairThreads) {
          g += static_cast<double>(in[i].x);
          h += static_cast<double>(in[i].y);
        }
        sg[t] = g;
        sh[t] = h;
      }
      // The upper half is folded onto the lower half until one value is left. With 4 live threads,
      // half = 2 adds 2 to 0 and 3 to 1, then half = 1 adds 1 to 0. This needs a power of two for
      // kPairThreads.
      for (uint32_t half = kPairThreads / 2; half > 0; half /= 2) {
        for (uint32_t t = 0; t < half; ++t) {
          sg[t] = sg[t + half] + sg[t];
          sh[t] = sh[t + half] + sh[t];
        }
      }
      // A block without elements still writes a pair of zeros, so pass 2 can read its slot without
      // knowing n of the first pass.
      out[b.x] = Double2{sg[0], sh[0]};
    };
  });
}

// Must run after pass 1 has filled the partials. They are added strictly in index order; turning
// this loop into a tree would round differently.
void launch_sum_gh_pass2_kernel(const LaunchShape& shape, const Double2* partials, uint32_t n, Double2* out) {
  emulate_blocks("sum_gh_pass2_kernel", shape, [&] {
    require_threads(shape, kWarp);
    return [in = device_view(partials, "partials"), o = device_view(out, "total"), n](const Dim3& b) {
      // One block computes the whole total; further blocks must not write the same output cell.
      if (b.x != 0) return;
      double g = 0.0, h = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        g += in[i].x;
        h += in[i].y;
      }
      o[0] = Double2{g, h};
    };
  });
}

// Copies pairs into the order of the row list, so out[i] belongs to rows[i]. The histogram kernels
// rely on this: they read a pair by its position in the list and use the row id only to find the
// bin.
void launch_gather_gh_kernel(const LaunchShape& shape, const Float2* gh, const uint32_t* rows, uint32_t n,
                             Float2* out) {
  emulate_blocks("gather_gh_kernel", shape, [&] {
    require_threads(shape, kPairThreads);
    return [in = device_view(gh, "pairs"), r = device_view(rows, "rows"), o = device_view(out, "out"), n,
            stride = uint64_t{shape.grid.x} * kPairThreads](const Dim3& b) {
      for (uint32_t t = 0; t < kPairThreads; ++t) {
        for (uint64_t i = uint64_t{b.x} * kPairThreads + t; i < n; i += stride) o[i] = in[r[i]];
      }
    };
  });
}

// ---------------------------------------------------------------------------
// Histograms.

namespace {

// Views of the histogram kernels' arguments.
struct HistViews {
  // Pairs and rows are parallel arrays indexed by position, and begins and counts mark each node's
  // segment in them.
  View<const Float2> pairs;
  View<const uint32_t> rows, begins, counts, features, bin_counts, slots;
  View<double> hist;
  explicit HistViews(const HistArgs& a)
      : pairs(device_view(a.pairs, "pairs")),
        rows(device_view(a.rows, "rows")),
        begins(device_view(a.begins, "begins")),
        counts(device_view(a.counts, "counts")),
        features(device_view(a.features, "features")),
        bin_counts(device_view(a.bin_counts, "bin counts")),
        slots(device_view(a.slots, "slots")),
        hist(device_view(a.hist, "hist")) {}
  // Index, in doubles, of the first cell of one histogram. With n_selected = 3 and hist_width =
  // 512, slot 2 and position 1 give (2 * 3 + 1) * 512 = 3584. Bin b keeps its two sums at 2b and
  // 2b + 1 from there. Without a slot list the node index is the slot.
  uint64_t run(const HistArgs& a, uint32_t node, uint32_t position) const {
    const uint64_t slot = a.slots != nullptr ? slots[node] : node;
    return (slot * a.n_selected + position) * a.hist_width;
  }
};

// The positions of slice z of a node's rows, in an order a block may take.
template <class F>
void for_slice(uint32_t z, uint32_t n_slices, uint32_t threads, uint32_t count, F&& f) {
  // Slices take chunks of one block's threads in turn. With 4 threads, 2 slices and 10 rows, slice
  // 0 gets positions 0-3 and 8-9 and slice 1 gets 4-7. A count of zero makes no call.
  for (uint64_t first = uint64_t{z} * threads; first < count; first += uint64_t{n_slices} * threads) {
    for (uint64_t i = first; i < first + threads && i < count; ++i) f(i);
  }
}

// Each block sums one feature over one slice of one node's rows into a private float histogram,
// then adds that to the device's doubles. Blocks that differ only in z add to the same run, so the
// run has to be cleared before the first launch. y0 shifts the node index, which lets a caller
// cover the nodes in several launches.
template <class T>
void hist(const char* name, const LaunchShape& shape, const T* bins, const HistArgs& a, uint32_t y0) {
  emulate_blocks(name, shape, [&] {
    require_threads(shape, kHistThreads);
    return [plane = device_view(bins, "bins"), v = HistViews(a), a, y0, &shape](const Dim3& b) {
      const uint32_t y = b.y + y0;
      const uint32_t f = v.features[b.x];
      const uint32_t nb = v.bin_counts[f];
      // The check sits inside the block because the need follows the feature: 256 bins take 4096
      // bytes, 16 bins only 256.
      require_shared(shape, uint64_t{16} * nb);
      std::vector<float> sums(2 * uint64_t{nb}, 0.0f);
      const uint32_t begin = v.begins[y];
      for_slice(b.z, shape.grid.z, kHistThreads, v.counts[y], [&](uint64_t i) {
        const uint64_t at = begin + i;
        const uint32_t bin = plane[plane_cell(v.rows[at], f, a.n_rows, a.n_features)];
        // sums is a plain host vector without the bounds checks of a view, so a bin outside the
        // feature must be caught before it is used as an index.
        if (bin >= nb) throw Fault("bin " + std::to_string(bin) + " of a feature with " + std::to_string(nb));
        // The private sums are floats and widen only in the merge below, so the number of slices
        // affects the rounding of the result.
        sums[2 * bin] += v.pairs[at].x;
        sums[2 * bin + 1] += v.pairs[at].y;
      });
      const uint64_t out = v.run(a, y, b.x);
      for (uint64_t t = 0; t < sums.size(); ++t) {
        // Cells with an exact zero are skipped, as adding them would not change the total. A NaN
        // compares unequal to zero and is still passed on.
        if (sums[t] != 0.0f) v.hist[out + t] += static_cast<double>(sums[t]);
      }
    };
  });
}

// Here one pass over the rows fills the histograms of several neighbouring features. The features
// array is read the other way round from hist: it is indexed by feature and yields the position in
// the selection, or kNotSelected.
template <class T>
void hist_tile(const char* name, const LaunchShape& shape, const T* bins, const HistArgs& a, uint32_t y0) {
  emulate_blocks(name, shape, [&] {
    require_threads(shape, kHistThreads);
    return [plane = device_view(bins, "bins"), v = HistViews(a), a, y0, &shape](const Dim3& b) {
      const uint32_t y = b.y + y0;
      const uint32_t f0 = b.x * kTileWidth;
      // Without this test the subtraction on the next line would wrap for a grid that is too wide,
      // or give a tile of width zero.
      if (f0 >= a.n_features) throw Fault("tile past the last feature");
      // The last tile may be narrower: 10 features in tiles of 8 leave w = 2 for the second tile.
      const uint32_t w = std::min(kTileWidth, a.n_features - f0);
      uint32_t pos[kTileWidth], nbins[kTileWidth];
      bool any = false;
      for (uint32_t k = 0; k < kTileWidth; ++k) {
        pos[k] = k < w ? v.features[f0 + k] : kNotSelected;
        nbins[k] = k < w ? v.bin_counts[f0 + k] : 0;
        any = any || pos[k] != kNotSelected;
      }
      // A tile with nothing selected leaves before the shared memory check and before reading any
      // rows.
      if (!any) return;
      // One float per histogram cell for each of the w features, selected or not, so k can index
      // the private sums directly.
      require_shared(shape, uint64_t{4} * w * a.hist_width);
      std::vector<float> sums(uint64_t{w} * a.hist_width, 0.0f);
      const uint32_t begin = v.begins[y];
      for_slice(b.z, shape.grid.z, kHistThreads, v.counts[y], [&](uint64_t i) {
        const uint64_t at = begin + i;
        const uint64_t r = v.rows[at];
        for (uint32_t k = 0; k < w; ++k) {
          if (pos[k] == kNotSelected) continue;
          // Earlier tiles are full width, so this one starts at f0 * n_rows, and inside it a row's
          // w cells lie side by side. With f0 = 8, 100 rows and w = 2, row 3 and k = 1 read cell
          // 800 + 6 + 1 = 807.
          const uint32_t bin = plane[uint64_t{f0} * a.n_rows + r * w + k];
          // The features share one private array, so a bin past the width would silently land in
          // the next feature's part of it.
          if (2 * uint64_t{bin} + 1 >= a.hist_width) throw Fault("bin beyond the histogram width");
          sums[uint64_t{k} * a.hist_width + 2 * bin] += v.pairs[at].x;
          sums[uint64_t{k} * a.hist_width + 2 * bin + 1] += v.pairs[at].y;
        }
      });
      for (uint32_t k = 0; k < w; ++k) {
        if (pos[k] == kNotSelected) continue;
        const uint64_t out = v.run(a, y, pos[k]);
        // Only the feature's own bins are merged, though its private part spans the full histogram
        // width.
        for (uint64_t t = 0; t < 2 * uint64_t{nbins[k]}; ++t) {
          const float s = sums[uint64_t{k} * a.hist_width + t];
          if (s != 0.0f) v.hist[out + t] += static_cast<double>(s);
        }
      }
    };
  });
}

// One block handles one node whole and adds straight into the device histogram, with no private
// copy. The pairs are widened to double first, so the sums can differ in the low bits from those
// of hist, which first adds in float.
template <class T>
void hist_small(const char* name, const LaunchShape& shape, const T* bins, const HistArgs& a) {
  emulate_blocks(name, shape, [&] {
    require_threads(shape, kSmallHistThreads);
    // HistViews::run would fall back to the node index without a list, and the sums would go to
    // the slot of that number.
    if (a.slots == nullptr) throw Fault("no slot list");
    return [plane = device_view(bins, "bins"), v = HistViews(a), a](const Dim3& b) {
      const uint32_t count = v.counts[b.x];
      const uint32_t begin = v.begins[b.x];
      const uint64_t total = uint64_t{count} * a.n_selected;
      for (uint64_t t = 0; t < total; ++t) {
        // A single counter runs over all (feature, row) combinations: with count = 3, t = 4 gives
        // position 1 and row 1. For an empty node total is zero, so the division is never reached.
        const auto p = static_cast<uint32_t>(t / count);
        const uint64_t at = begin + t % count;
        const uint32_t f = v.features[p];
        const uint32_t bin = plane[plane_cell(v.rows[at], f, a.n_rows, a.n_features)];
        const uint64_t out = v.run(a, b.x, p);
        v.hist[out + 2 * uint64_t{bin}] += static_cast<double>(v.pairs[at].x);
        v.hist[out + 2 * uint64_t{bin} + 1] += static_cast<double>(v.pairs[at].y);
      }
    };
  });
}

}  // namespace

void launch_hist_kernel(const LaunchShape& shape, const std::uint8_t* bins, const HistArgs& a, uint32_t y0) {
  hist("hist_kernel<uint8_t>", shape, bins, a, y0);
}
void launch_hist_kernel(const LaunchShape& shape, const std::uint16_t* bins, const HistArgs& a, uint32_t y0) {
  hist("hist_kernel<uint16_t>", shape, bins, a, y0);
}
// The 8 in the name is plain text, while the body takes its width from kTileWidth; the two have to
// change together.
void launch_hist_tile_kernel(const LaunchShape& shape, const std::uint8_t* bins, const HistArgs& a, uint32_t y0) {
  hist_tile("hist_tile_kernel<8, uint8_t>", shape, bins, a, y0);
}
void launch_hist_tile_kernel(const LaunchShape& shape, const std::uint16_t* bins, const HistArgs& a, uint32_t y0) {
  hist_tile("hist_tile_kernel<8, uint16_t>", shape, bins, a, y0);
}
void launch_hist_small_kernel(const LaunchShape& shape, const std::uint8_t* bins, const HistArgs& a) {
  hist_small("hist_small_kernel<uint8_t>", shape, bins, a);
}
void launch_hist_small_kernel(const LaunchShape& shape, const std::uint16_t* bins, const HistArgs& a) {
  hist_small("hist_small_kernel<uint16_t>", shape, bins, a);
}
// These strings must stay equal to the ones launch_hist_kernel passes, since the name is all that
// ties the limit to a kernel.
rt::Status set_hist_kernel_max_shared(bool u8_cells, int bytes) {
  return fake_cuda::internal::set_max_dynamic_shared(u8_cells ? "hist_kernel<uint8_t>" : "hist_kernel<uint16_t>",
                                                     bytes);
}

// Derives the larger child's histogram as parent minus smaller child, without reading rows. The
// smaller child's slot must therefore be complete before this runs. Parents and children are
// separate buffers that share one slot width.
void launch_subtract_kernel(const LaunchShape& shape, const double* parents, double* children, const uint32_t* triples,
                            uint32_t slot_doubles, uint32_t y0) {
  emulate_blocks("subtract_kernel", shape, [&] {
    require_threads(shape, kHistThreads);
    return [p = device_view(parents, "parents"), c = device_view(children, "children"),
            tr = device_view(triples, "triples"), slot_doubles, y0,
            stride = uint64_t{shape.grid.x} * kHistThreads](const Dim3& b) {
      const uint64_t y = b.y + y0;
      // Each operation is three consecutive slot numbers; operation 2 reads triples 6, 7 and 8.
      // The slots are 64-bit so that multiplying by slot_doubles cannot wrap.
      const uint64_t parent = tr[3 * y], small = tr[3 * y + 1], large = tr[3 * y + 2];
      for (uint32_t t = 0; t < kHistThreads; ++t) {
        for (uint64_t i = uint64_t{b.x} * kHistThreads + t; i < slot_doubles; i += stride) {
          c[large * slot_doubles + i] = p[parent * slot_doubles + i] - c[small * slot_doubles + i];
        }
      }
    };
  });
}

// The variant for a single pool: dst holds the parent on entry and the remaining child on return,
// while src is unchanged. Running it twice would subtract twice. Here stride is the width of a
// slot, and step is the distance between one thread's elements.
void launch_subtract_inplace_kernel(const LaunchShape& shape, double* pool, uint32_t dst_slot, uint32_t src_slot,
                                    uint32_t stride) {
  emulate_1d("subtract_inplace_kernel", shape, [&] {
    require_threads(shape, kHistThreads);
    return [p = device_view(pool, "pool"), dst = uint64_t{dst_slot} * stride, src = uint64_t{src_slot} * stride, stride,
            step = uint64_t{shape.grid.x} * kHistThreads](uint32_t t) {
      for (uint64_t i = t; i < stride; i += step) p[dst + i] = p[dst + i] - p[src + i];
    };
  });
}

// ---------------------------------------------------------------------------
// Split search.

void launch_find_kernel(const LaunchShape& shape, const FindArgs& a, uint32_t y0) {
  // Block (j, y) searches one selected feature of one node and writes one record, which
  // launch_reduce_kernel later compares with the node's other features.
  emulate_blocks("find_kernel", shape, [&] {
    require_threads(shape, kWarp);
    return [hist = device_view(a.hist, "hist"), sel = device_view(a.selected, "selected"),
            counts = device_view(a.bin_counts, "bin counts"), sums = device_view(a.node_sums, "node sums"),
            bounds = device_view(a.node_bounds, "node bounds"), mask = device_view(a.mask, "mask"),
            mono = device_view(a.monotone, "monotone"), out = device_view(a.out, "records"),
            slots = device_view(a.slot_map, "slot map"), a, y0](const Dim3& b) {
      const uint32_t j = b.x;
      const uint64_t k = b.y + y0;
      if (j >= a.n_selected) return;
      FeatBest& record = out[k * a.n_selected + j];
      // Clearing comes before the early returns, so a masked or unsplittable feature leaves an
      // empty record and not one from an earlier round.
      record = FeatBest{};
      if (a.mask != nullptr && mask[k * a.n_selected + j] == 0) return;
      const uint32_t f = sel[j];
      const uint32_t B = counts[f];
      // With fewer than two bins, B - 2 below would wrap to a huge threshold count.
      if (B < 2) return;
      const uint64_t slot = a.slot_map != nullptr ? slots[k] : k;
      const uint64_t run = (slot * a.n_selected + j) * a.hist_width;
      const SplitParams& p = a.params;
      const double G = sums[2 * k], H = sums[2 * k + 1];
      const double parent = split_score_d(G, H, p.l1, p.l2);
      // The last bin holds the rows with a missing value. It is kept apart from the scan and added
      // to either side as a candidate.
      const double Gm = hist[run + 2 * (B - 1)], Hm = hist[run + 2 * (B - 1) + 1];
      // Totals without the missing rows. The right side is then found by subtraction, so the bins
      // above the threshold need no second scan.
      const double Ge = G - Gm, He = H - Hm;
      const double lower = bounds[2 * k], upper = bounds[2 * k + 1];
      const double c = static_cast<double>(mono[f]);

      struct Kept {
        bool valid = false;
        double gain = 0.0, lg = 0.0, lh = 0.0, rg = 0.0, rh = 0.0;
        uint32_t bin = 0, left = 0;
      };
      // Each lane keeps its best candidate over all passes; lane 3 sees thresholds 3, 35, 67 and
      // so on.
      Kept lanes[kWarp];
      double carry_g = 0.0, carry_h = 0.0;
      // Threshold t sends bins 0 to t left. With B = 5, bin 4 is the missing bin, and t = 3 would
      // leave no regular bin on the right, so t runs from 0 to 2.
      const uint32_t n_thresholds = B - 2;
      for (uint32_t base = 0; base < n_thresholds; base += kWarp) {
        double g[kWarp], h[kWarp];
        for (uint32_t l = 0; l < kWarp; ++l) {
          const uint32_t t = base + l;
          // Idle lanes of the last pass hold zero, which keeps the scan defined without reading
          // other bins.
          g[l] = t < n_thresholds ? hist[run + 2 * uint64_t{t}] : 0.0;
          h[l] = t < n_thresholds ? hist[run + 2 * uint64_t{t} + 1] : 0.0;
        }
        // Inclusive scan by shuffle up: every lane adds its partner's old value.
        for (uint32_t offset = 1; offset < kWarp; offset *= 2) {
          // Counting down is what preserves the partner's old value: lane l - offset has a lower
          // index and has not been updated yet.
          for (uint32_t l = kWarp; l-- > offset;) {
            g[l] += g[l - offset];
            h[l] += h[l - offset];
          }
        }
        for (uint32_t l = 0; l < kWarp; ++l) {
          const uint32_t t = base + l;
          // The scan covers only this group of 32, and the carry brings in the earlier ones.
          // Threshold 40 is lane 8 of the second pass: bins 0-31 come from the carry and 32-40
          // from the scan.
          const double GL = g[l] + carry_g, HL = h[l] + carry_h;
          if (t >= n_thresholds) continue;
          const double GR = Ge - GL, HR = He - HL;
          Kept& kept = lanes[l];
          double gain = 0.0;
          // Missing rows on the left are tried first. The strict comparison means an equal gain
          // from the other direction, or from a later pass in this lane, does not replace it.
          if (node_candidate_gain(GL + Gm, HL + Hm, GR, HR, parent, lower, upper, c, p, gain) &&
              acceptable_gain(gain, p.min_gain) && (!kept.valid || gain > kept.gain)) {
            kept = Kept{true, gain, GL + Gm, HL + Hm, GR, HR, t, 1};
          }
          if (node_candidate_gain(GL, HL, GR + Gm, HR + Hm, parent, lower, upper, c, p, gain) &&
              acceptable_gain(gain, p.min_gain) && (!kept.valid || gain > kept.gain)) {
            kept = Kept{true, gain, GL, HL, GR + Gm, HR + Hm, t, 0};
          }
        }
        // The last lane's scan value is the sum of the whole group.
        carry_g += g[kWarp - 1];
        carry_h += h[kWarp - 1];
      }
      // Folds the lanes' winners down to lane 0. Lanes hold different thresholds, so bin and
      // direction go into the comparison along with the gain, which lets it settle equal gains.
      for (uint32_t offset = 16; offset > 0; offset /= 2) {
        for (uint32_t l = 0; l + offset < kWarp; ++l) {
          const Kept& o = lanes[l + offset];
          Kept& mine = lanes[l];
          if (candidate_beats(o.valid, o.gain, o.bin, o.left, mine.valid, mine.gain, mine.bin, mine.left)) mine = o;
        }
      }
      const Kept& best = lanes[0];
      // j is the position in the selection, not the feature number; readers must map it through
      // the selected list.
      if (best.valid) record = FeatBest{best.gain, best.lg, best.lh, best.rg, best.rh, best.bin, best.left, 1u, j};
    };
  });
}

// Records are scanned by position with a strict comparison, so the first of equal gains wins:
// gains 2, 5, 5 pick position 1. Since best_gain starts at zero, a valid record without a positive
// gain is never taken, and the node's result stays empty.
void launch_reduce_kernel(const LaunchShape& shape, const FeatBest* in, uint32_t n, FeatBest* out) {
  emulate_blocks("reduce_kernel", shape, [&] {
    require_threads(shape, kWarp);
    return [records = device_view(in, "records"), o = device_view(out, "best"), n](const Dim3& b) {
      FeatBest best{};
      double best_gain = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        const FeatBest& r = records[uint64_t{b.x} * n + i];
        if (r.valid != 0 && r.gain > best_gain) {
          best = r;
          best_gain = r.gain;
        }
      }
      o[b.x] = best;
    };
  });
}

// Finds, per feature, the one threshold and direction that serve all nodes of a level together, by
// adding up the nodes' terms. The records carry no child sums; launch_level_child_sums_kernel
// computes those per node once a level record is chosen.
void launch_level_find_kernel(const LaunchShape& shape, const double* hist, const uint32_t* selected,
                              const uint32_t* bin_counts, const double* node_sums, uint32_t n_selected,
                              uint32_t n_nodes, uint32_t hist_width, const SplitParams& params, double* gains,
                              FeatBest* out) {
  emulate_blocks("level_find_kernel", shape, [&] {
    require_threads(shape, kWarp);
    return [h = device_view(hist, "hist"), sel = device_view(selected, "selected"),
            counts = device_view(bin_counts, "bin counts"), sums = device_view(node_sums, "node sums"),
            table = device_view(gains, "gain table"), o = device_view(out, "records"), n_selected, n_nodes, hist_width,
            p = params](const Dim3& b) {
      const uint32_t j = b.x;
      const uint32_t f = sel[j];
      const uint32_t B = counts[f];
      o[j] = FeatBest{};
      if (B < 2) return;
      // Each feature owns two rows of M gains in the table. With hist_width = 512, M is 256 and
      // feature position 1 has its missing-right row at 512 and its missing-left row at 768.
      const uint64_t M = hist_width / 2;
      const uint64_t R = uint64_t{j} * 2 * M;  // missing right
      const uint64_t L = R + M;                // missing left
      // The passes below add to these cells, so old contents must go first. Writing t + 2 < B
      // instead of t < B - 2 avoids unsigned wraparound.
      for (uint32_t t = 0; t + 2 < B; ++t) table[L + t] = table[R + t] = 0.0;
      double parent_sum = 0.0;
      // Nodes are taken 32 at a time, one per lane; 40 nodes need two passes.
      for (uint32_t base = 0; base < n_nodes; base += kWarp) {
        double G[kWarp], H[kWarp], Gm[kWarp], Hm[kWarp], own[kWarp], GL[kWarp] = {}, HL[kWarp] = {};
        uint64_t run[kWarp] = {};
        for (uint32_t l = 0; l < kWarp; ++l) {
          const uint64_t k = base + l;
          // Lanes without a node stay zero, so they add nothing to the tree sums.
          G[l] = H[l] = Gm[l] = Hm[l] = own[l] = 0.0;
          if (k >= n_nodes) continue;
          G[l] = sums[2 * k];
          H[l] = sums[2 * k + 1];
          run[l] = (k * n_selected + j) * hist_width;
          Gm[l] = h[run[l] + 2 * (B - 1)];
          Hm[l] = h[run[l] + 2 * (B - 1) + 1];
          own[l] = split_score_d(G[l], H[l], p.l1, p.l2);
        }
        double tmp[kWarp];
        // warp_tree_sum overwrites its argument, and own is still needed for the candidate terms
        // of each threshold.
        std::memcpy(tmp, own, sizeof tmp);
        const double pass_parent = warp_tree_sum(tmp);
        for (uint32_t t = 0; t + 2 < B; ++t) {
          double cl[kWarp] = {}, cr[kWarp] = {};
          for (uint32_t l = 0; l < kWarp; ++l) {
            if (base + l >= n_nodes) continue;
            // GL and HL run on from one threshold to the next, so the thresholds must be visited
            // in rising order without gaps.
            GL[l] += h[run[l] + 2 * uint64_t{t}];
            HL[l] += h[run[l] + 2 * uint64_t{t} + 1];
            const double GR = (G[l] - Gm[l]) - GL[l], HR = (H[l] - Hm[l]) - HL[l];
            cl[l] = level_candidate_term(GL[l] + Gm[l], HL[l] + Hm[l], GR, HR, own[l], p);
            cr[l] = level_candidate_term(GL[l], HL[l], GR + Gm[l], HR + Hm[l], own[l], p);
          }
          // One tree sum per pass, then one addition per pass: this nesting fixes the rounding of
          // the table.
          table[L + t] += warp_tree_sum(cl);
          table[R + t] += warp_tree_sum(cr);
        }
        parent_sum += pass_parent;
      }
      double best = 0.0;
      bool found = false;
      uint32_t best_bin = 0, best_left = 0;
      for (uint32_t t = 0; t + 2 < B; ++t) {
        const double gl = table[L + t] - parent_sum;
        // best starts at zero, so a gain has to be strictly positive even when min_gain is zero or
        // less. On equal gains the lower threshold wins, and at the same threshold missing-left
        // wins because it is tested first.
        if (gl > best && gl >= p.min_gain) {
          best = gl;
          best_bin = t;
          best_left = 1;
          found = true;
        }
        const double gr = table[R + t] - parent_sum;
        if (gr > best && gr >= p.min_gain) {
          best = gr;
          best_bin = t;
          best_left = 0;
          found = true;
        }
      }
      if (found) o[j] = FeatBest{best, 0.0, 0.0, 0.0, 0.0, best_bin, best_left, 1u, j};
    };
  });
}

// For the chosen level split, writes four doubles per node: the left child's two sums, then the
// right child's. One thread serves one node.
void launch_level_child_sums_kernel(const LaunchShape& shape, const double* hist, const double* node_sums,
                                    const FeatBest* level_best, const uint32_t* selected, const uint32_t* bin_counts,
                                    uint32_t n_nodes, uint32_t n_selected, uint32_t hist_width, double* child_sums) {
  emulate_1d("level_child_sums_kernel", shape, [&] {
    require_threads(shape, kNodeSumThreads);
    return [h = device_view(hist, "hist"), sums = device_view(node_sums, "node sums"),
            rec_v = device_view(level_best, "level record"), sel = device_view(selected, "selected"),
            counts = device_view(bin_counts, "bin counts"), out = device_view(child_sums, "child sums"), n_nodes,
            n_selected, hist_width](uint32_t i) {
      const uint64_t k = i;
      if (k >= n_nodes) return;
      const FeatBest rec = rec_v[0];
      if (rec.valid == 0) {
        // Without a valid split the record's feature and bin mean nothing, so the sums are set to
        // zero before either is used.
        out[4 * k] = out[4 * k + 1] = out[4 * k + 2] = out[4 * k + 3] = 0.0;
        return;
      }
      const uint32_t f = sel[rec.feature_pos];
      const uint32_t B = counts[f];
      const uint64_t run = (k * n_selected + rec.feature_pos) * hist_width;
      double GL = 0.0, HL = 0.0;
      // The threshold bin itself belongs to the left side, hence the inclusive bound.
      for (uint32_t t = 0; t <= rec.bin; ++t) {
        GL += h[run + 2 * uint64_t{t}];
        HL += h[run + 2 * uint64_t{t} + 1];
      }
      const double G = sums[2 * k], H = sums[2 * k + 1];
      const double Gm = h[run + 2 * (B - 1)], Hm = h[run + 2 * (B - 1) + 1];
      const bool d = rec.default_left != 0;
      // The missing rows join the side named by the record. With G = 10, Gm = 2 and GL = 5,
      // default left gives 7 and 3, and default right gives 5 and 5.
      out[4 * k] = (d ? Gm : 0.0) + GL;
      out[4 * k + 1] = (d ? Hm : 0.0) + HL;
      // Keeps the order of subtraction used in the level search, (G - Gm) - GL, so both kernels
      // round the right side alike.
      out[4 * k + 2] = ((G - Gm) - GL) + (d ? 0.0 : Gm);
      out[4 * k + 3] = ((H - Hm) - HL) + (d ? 0.0 : Hm);
    };
  });
}

// ---------------------------------------------------------------------------
// Partitioning and the tree epilogue.

void launch_stamp_kernel(const LaunchShape& shape, const uint32_t* rows, const PartOpDev* ops, const uint32_t* values,
                         uint32_t* row_node) {
  // One block serves one operation and writes its value for each row of its segment. The map is
  // indexed by row id, so it stays valid when the row list is reordered later.
  emulate_blocks("stamp_kernel", shape, [&] {
    require_threads(shape, kHistThreads);
    return [r = device_view(rows, "rows"), o = device_view(ops, "ops"), v = device_view(values, "values"),
            map = device_view(row_node, "row map")](const Dim3& b) {
      const PartOpDev op = o[b.x];
      for (uint64_t i = 0; i < op.count; ++i) map[r[uint64_t{op.begin} + i]] = v[b.x];
    };
  });
}

namespace {

// First of three partition steps. This one flags the rows and counts the lefts per block,
// launch_seg_scan_kernel turns the counts into offsets, and launch_scatter_kernel moves the rows.
template <class T>
void route_count(const char* name, const LaunchShape& shape, const T* bins, const RouteArgs& a, uint32_t y0) {
  emulate_blocks(name, shape, [&] {
    require_threads(shape, kPartThreads);
    // The scan reads blocks_per_op counts for each operation, so a narrower grid would leave some
    // of them unwritten.
    if (shape.grid.x != a.blocks_per_op) throw Fault("grid x is not the blocks per operation");
    return [plane = device_view(bins, "bins"), counts = device_view(a.bin_counts, "bin counts"),
            rows = device_view(a.rows, "rows"), ops = device_view(a.ops, "ops"),
            flags = device_view(a.go_left, "go-left flags"), blocks = device_view(a.block_counts, "block counts"), a,
            y0](const Dim3& b) {
      const uint64_t o = b.y + y0;
      const PartOpDev op = ops[o];
      const uint32_t missing = counts[op.feature] - 1u;
      uint32_t lefts = 0;
      // A block owns a fixed range of positions, and the scatter must use the same ranges for the
      // offsets to fit. Blocks past the end of a short segment do no work but still store a count
      // of zero.
      for (uint64_t pos = uint64_t{b.x} * kPartBlockRows; pos < uint64_t{b.x + 1} * kPartBlockRows && pos < op.count;
           ++pos) {
        const uint64_t at = op.begin + pos;
        const uint32_t v = plane[plane_cell(rows[at], op.feature, a.plane_rows, a.plane_features)];
        const bool left = goes_left(v, missing, op.bin, op.default_left != 0);
        // Flags are stored by absolute position in the row list, where the scatter looks them up.
        flags[at] = left ? 1 : 0;
        lefts += left ? 1u : 0u;
      }
      blocks[o * a.blocks_per_op + b.x] = lefts;
    };
  });
}

}  // namespace

void launch_route_count_kernel(const LaunchShape& shape, const std::uint8_t* bins, const RouteArgs& a, uint32_t y0) {
  route_count("route_count_kernel<uint8_t>", shape, bins, a, y0);
}
void launch_route_count_kernel(const LaunchShape& shape, const std::uint16_t* bins, const RouteArgs& a, uint32_t y0) {
  route_count("route_count_kernel<uint16_t>", shape, bins, a, y0);
}

// Replaces each operation's counts by the number of lefts before each block, and returns the
// total. Counts 3, 1, 2 become 0, 3, 4 with a total of 6. The counts are overwritten, so a second
// run would give wrong offsets.
void launch_seg_scan_kernel(const LaunchShape& shape, uint32_t* block_counts, uint32_t blocks_per_op,
                            uint32_t* left_totals) {
  emulate_blocks("seg_scan_kernel", shape, [&] {
    require_threads(shape, kWarp);
    return [counts = device_view(block_counts, "block counts"), totals = device_view(left_totals, "left totals"),
            blocks_per_op](const Dim3& b) {
      uint32_t running = 0;
      for (uint32_t x = 0; x < blocks_per_op; ++x) {
        uint32_t& c = counts[uint64_t{b.x} * blocks_per_op + x];
        // c refers to the cell itself, so the count must be saved before the offset replaces it.
        const uint32_t v = c;
        c = running;
        running += v;
      }
      totals[b.x] = running;
    };
  });
}

// Each block can place its rows without waiting for the others, since the scan has told it how
// many lefts come before it. Rows keep their relative order on both sides.
void launch_scatter_kernel(const LaunchShape& shape, const ScatterArgs& a, uint32_t y0) {
  emulate_blocks("scatter_kernel", shape, [&] {
    require_threads(shape, kPartThreads);
    return [rows = device_view(a.rows, "rows"), pairs = device_view(a.pairs, "pairs"),
            flags = device_view(a.go_left, "go-left flags"), ops = device_view(a.ops, "ops"),
            offsets = device_view(a.block_offsets, "block offsets"), totals = device_view(a.left_totals, "totals"),
            other_rows = device_view(a.other_rows, "other rows"),
            other_pairs = device_view(a.other_pairs, "other pairs"), a, y0](const Dim3& b) {
      const uint64_t o = b.y + y0;
      const PartOpDev op = ops[o];
      const uint64_t L = totals[o];
      // lb counts the lefts before the current position, starting with those of the earlier
      // blocks.
      uint64_t lb = offsets[o * a.blocks_per_op + b.x];
      for (uint64_t pos = uint64_t{b.x} * kPartBlockRows; pos < uint64_t{b.x + 1} * kPartBlockRows && pos < op.count;
           ++pos) {
        const uint64_t src = op.begin + pos;
        uint64_t dst;
        if (flags[src] != 0) {
          dst = op.begin + lb;
          lb += 1;
        } else {
          // Of the pos rows before this one, pos - lb went right, and the rights start after all L
          // lefts. With begin 100, flags 0, 1, 0, 1 and L = 2, the rows go to 102, 100, 103 and
          // 101.
          dst = op.begin + L + (pos - lb);
        }
        // Writing to a second pair of buffers is required, because a destination may hold a row
        // that has not been read yet. Rows and pairs move together to stay parallel.
        other_rows[dst] = rows[src];
        other_pairs[dst] = pairs[src];
      }
    };
  });
}

// Looks up each row's value through its entry in the row map. An entry at or beyond n_values gives
// zero instead of reading past the table.
void launch_map_leaf_values_kernel(const LaunchShape& shape, const uint32_t* row_node, const float* values,
                                   uint32_t n_values, float* out, uint32_t n) {
  emulate_1d("map_leaf_values_kernel", shape, [&] {
    require_threads(shape, kHistThreads);
    return [map = device_view(row_node, "row map"), v = device_view(values, "values"), o = device_view(out, "out"),
            n_values, n](uint32_t i) {
      if (i >= n) return;
      const uint32_t s = map[i];
      o[i] = s < n_values ? v[s] : 0.0f;
    };
  });
}

// ---------------------------------------------------------------------------
// The device-resident round.

void launch_gh_from_scores_kernel(const LaunchShape& shape, uint32_t kind, bool weighted, const float* scores,
                                  const float* labels, const float* weights, uint32_t n, Float2* out) {
  // Kind and weighting are part of the name, so each combination counts as a kernel of its own.
  const std::string name = "gh_from_scores_kernel<" + std::to_string(kind) + (weighted ? ", true>" : ", false>");
  emulate_blocks(name.c_str(), shape, [&] {
    require_threads(shape, kResidentThreads);
    if (kind < 1 || kind > 3) throw Fault("no instance for objective kind " + std::to_string(kind));
    if (!weighted && weights != nullptr) throw Fault("an unweighted instance is given weights");
    return [s = device_view(scores, "scores"), y = device_view(labels, "labels"), w = device_view(weights, "weights"),
            o = device_view(out, "out"), kind, weighted, n,
            stride = uint64_t{shape.grid.x} * kResidentThreads](const Dim3& b) {
      for (uint32_t t = 0; t < kResidentThreads; ++t) {
        for (uint64_t i = uint64_t{b.x} * kResidentThreads + t; i < n; i += stride) {
          // The weight is read only in the weighted case, as the unweighted one is launched with a
          // null pointer.
          o[i] = gh_from_score(kind, weighted, s[i], y[i], weighted ? w[i] : 0.0f);
        }
      }
    };
  });
}

namespace {

// Walks each row from node 0 down to a leaf and adds the scaled leaf value to its score. The
// thread index is the row id itself; no row list is involved.
template <class T>
void route_add(const char* name, const LaunchShape& shape, const T* bins, const RouteAddArgs& a) {
  emulate_1d(name, shape, [&] {
    require_threads(shape, kResidentThreads);
    if (shape.shared_bytes != 0) throw Fault("launched with dynamic shared memory");
    return [plane = device_view(bins, "bins"), counts = device_view(a.bin_counts, "bin counts"),
            feature = device_view(a.feature, "feature"), bin = device_view(a.bin, "bin"),
            left = device_view(a.left, "left"), right = device_view(a.right, "right"),
            default_left = device_view(a.default_left, "default_left"), is_leaf = device_view(a.is_leaf, "is_leaf"),
            values = device_view(a.values, "values"), scores = device_view(a.scores, "scores"), a](uint32_t r) {
      if (r >= a.n) return;
      uint32_t node = 0;
      uint32_t steps = 0;
      // If the root is a leaf the loop does not run, and each row receives values[0].
      while (is_leaf[node] == 0) {
        // More than 1,048,576 steps are taken as a loop in the table, which would otherwise hang
        // the emulation.
        if (++steps > (1u << 20)) throw Fault("the node table has a cycle");
        const uint32_t f = feature[node];
        const uint32_t b = plane[plane_cell(r, f, a.plane_rows, a.plane_features)];
        // Uses the same test and the same missing bin, the feature's last, as route_count, so both
        // send a row the same way for the same split.
        node = goes_left(b, counts[f] - 1u, bin[node], default_left[node] != 0) ? left[node] : right[node];
      }
      float& score = scores[r];
      // fma rounds once. A separate multiplication and addition would round twice and could differ
      // in the last bit.
      score = std::fma(a.learning_rate, values[node], score);
    };
  });
}

}  // namespace

void launch_route_add_kernel(const LaunchShape& shape, const std::uint8_t* bins, const RouteAddArgs& a) {
  route_add("route_add_kernel<uint8_t>", shape, bins, a);
}
void launch_route_add_kernel(const LaunchShape& shape, const std::uint16_t* bins, const RouteAddArgs& a) {
  route_add("route_add_kernel<uint16_t>", shape, bins, a);
}

}  // namespace tavrel::cuda_detail
