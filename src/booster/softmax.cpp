#include "booster/softmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "booster/round_loops.hpp"
#include "common/parallel.hpp"
#include "objective/objectives.hpp"

namespace tavrel::internal {

namespace {

// The one per-row softmax: m becomes the row's first largest score widened to
// double (a later score replaces it only when strictly greater, so a NaN never
// does), emit(k, exp(s_k - m)) is called for every class in order, and the
// double sum of those exponentials, taken in class order from 0, is returned.
// The round, the probabilities and the cross-entropy differ only in what they
// keep of it.
template <class Emit>
double shifted_exponentials(const float* s, std::size_t n_classes, double& m, Emit&& emit) {
  m = static_cast<double>(s[0]);
  for (std::size_t k = 1; k < n_classes; ++k) {
    const double x = static_cast<double>(s[k]);
    if (x > m) m = x;
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < n_classes; ++k) {
    const double e = std::exp(static_cast<double>(s[k]) - m);
    emit(k, e);
    sum += e;
  }
  return sum;
}

// The cross-entropy of a row with a class score of +inf (finite leaves can
// add up to one), where the formula gives inf - inf: its limit. The
// label's class alone at +inf has probability 1, loss 0; a label's class
// below +inf has probability 0, loss inf. Several classes at +inf with the
// label's among them, or a NaN score, have no limit: NaN.
double infinite_score_loss(const float* s, std::size_t n_classes, std::size_t label_class) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::size_t at_inf = 0;
  for (std::size_t k = 0; k < n_classes; ++k) {
    if (std::isnan(s[k])) return std::numeric_limits<double>::quiet_NaN();
    if (s[k] == kInf) ++at_inf;
  }
  if (s[label_class] != kInf) return std::numeric_limits<double>::infinity();
  return at_inf == 1 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::size_t class_of_label(float label, std::size_t n_classes) {
  // lroundf is defined only for values a long can hold.
  constexpr float kLimit = 0x1p62f;
  if (!(std::fabs(label) < kLimit)) return 0;
  const long c = std::lroundf(label);
  if (c < 0 || static_cast<unsigned long>(c) >= n_classes) return 0;
  return static_cast<std::size_t>(c);
}

void label_classes(std::span<const float> labels, std::size_t n_classes, std::span<std::uint32_t> classes) {
  const float* y = labels.data();
  std::uint32_t* dst = classes.data();
  parallel::for_each_index(labels.size(), [=](std::size_t i) {
    // n_classes comes from a 32-bit setting, so every class id fits.
    dst[i] = static_cast<std::uint32_t>(class_of_label(y[i], n_classes));
  });
}

std::vector<float> initial_class_scores(std::span<const float> labels, std::span<const float> weights,
                                        std::size_t n_classes) {
  std::vector<double> counts(n_classes, 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double w = weights.empty() ? 1.0 : (weights[i] > 0.0f ? static_cast<double>(weights[i]) : 0.0);
    counts[class_of_label(labels[i], n_classes)] += w;
    total += w;
  }
  // A class without rows (of positive weight) starts as if one row, of the
  // weight a row counts as, were of it: log(1 / n) without weights, not
  // minus infinity.
  const double unit = weights.empty() ? 1.0 : static_cast<double>(weight_unit(weights));
  std::vector<float> init(n_classes);
  for (std::size_t k = 0; k < n_classes; ++k) {
    init[k] = static_cast<float>(std::log(std::max(unit, counts[k]) / total));
  }
  return init;
}

void seed_class_scores(std::span<float> scores, std::size_t n_classes, std::span<const float> init_scores) {
  const std::size_t rows = scores.size() / n_classes;
  float* dst = scores.data();
  const float* init = init_scores.data();
  const std::size_t n_init = init_scores.size();
  parallel::for_each_index(rows, [=](std::size_t i) {
    float* row = dst + i * n_classes;
    for (std::size_t k = 0; k < n_classes; ++k) row[k] = k < n_init ? init[k] : 0.0f;
  });
}

void compute_class_probabilities(std::span<const float> scores, std::size_t n_classes,
                                 std::span<float> probabilities) {
  const std::size_t rows = scores.size() / n_classes;
  const float* src = scores.data();
  float* dst = probabilities.data();
  parallel::for_each_index(rows, [=](std::size_t i) {
    float* p = dst + i * n_classes;
    double m = 0.0;
    const double sum =
        shifted_exponentials(src + i * n_classes, n_classes, m, [p](std::size_t k, double e) {
          p[k] = static_cast<float>(e);
        });
    const float total = static_cast<float>(sum);
    for (std::size_t k = 0; k < n_classes; ++k) p[k] = p[k] / total;
  });
}

void compute_class_gradients(std::span<const float> probabilities, std::size_t n_classes, std::size_t k,
                             std::span<const std::uint32_t> classes, std::span<const float> weights,
                             std::span<float> grad, std::span<float> hess) {
  constexpr float kHessFloor = 0.000001f;
  const float* prob = probabilities.data() + k;
  const std::uint32_t* cls = classes.data();
  const float* w = weights.empty() ? nullptr : weights.data();
  float* g = grad.data();
  float* h = hess.data();
  parallel::for_each_index(grad.size(), [=](std::size_t i) {
    const float p = prob[i * n_classes];
    const float t = cls[i] == k ? 1.0f : 0.0f;
    const float weight = w == nullptr ? 1.0f : w[i];
    const float q = 1.0f - p;
    const float curvature = q * p;
    // The product first: std::max returns its first argument when the
    // comparison involves NaN, so a NaN product is kept.
    const float floored = std::max(curvature, kHessFloor);
    g[i] = (p - t) * weight;
    h[i] = floored * weight;
  });
}

bool update_class_scores(std::span<float> scores, std::size_t n_classes, std::size_t k,
                         std::span<const float> row_values, float learning_rate) {
  const float* v = row_values.data();
  return update_scores(scores.data() + k, row_values.size(), n_classes, [=](std::size_t i, float s) {
    const float step = learning_rate * v[i];
    return s + step;
  });
}

float class_id_of_row(const float* row, std::size_t n_classes) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < n_classes; ++k) {
    if (row[k] > row[best]) best = k;
  }
  return static_cast<float>(best);
}

void write_class_ids(std::span<const float> scores, std::size_t n_classes, std::span<float> out) {
  const float* src = scores.data();
  float* dst = out.data();
  parallel::for_each_index(out.size(),
                           [=](std::size_t r) { dst[r] = class_id_of_row(src + r * n_classes, n_classes); });
}

void class_probabilities_of_row(const float* row, std::size_t n_classes, double* out) {
  double m = 0.0;
  const double sum = shifted_exponentials(row, n_classes, m, [out](std::size_t k, double e) { out[k] = e; });
  for (std::size_t k = 0; k < n_classes; ++k) out[k] = out[k] / sum;
}

void write_class_probabilities(std::span<const float> scores, std::size_t n_classes, std::span<double> out) {
  const std::size_t rows = scores.size() / n_classes;
  const float* src = scores.data();
  double* dst = out.data();
  parallel::for_each_index(rows, [=](std::size_t r) {
    class_probabilities_of_row(src + r * n_classes, n_classes, dst + r * n_classes);
  });
}

float softmax_cross_entropy(std::span<const float> scores, std::size_t n_classes, std::span<const float> labels) {
  const std::size_t n = labels.size();
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const float* s = scores.data() + r * n_classes;
    double m = 0.0;
    const double sum = shifted_exponentials(s, n_classes, m, [](std::size_t, double) {});
    const std::size_t c = class_of_label(labels[r], n_classes);
    if (m == std::numeric_limits<double>::infinity()) {
      total += infinite_score_loss(s, n_classes, c);
      continue;
    }
    const double term = (static_cast<double>(s[c]) - m) - std::log(sum);
    total -= term;
  }
  return static_cast<float>(total / static_cast<double>(n));
}

}  // namespace tavrel::internal
