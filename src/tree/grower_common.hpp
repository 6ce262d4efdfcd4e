#pragma once
// The frame every grower puts around its growing loop: the argument checks
// of grow, the hand-over of the per-row buffers kept from the previous tree,
// and the residency calls into an engine that may offer residency. Free
// functions, so that each grower keeps its own members in its own order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "data/dataset.hpp"
#include "tree/grow_result.hpp"

namespace tavrel::grower_detail {

// Refuses, before anything is taken or drawn, sampled rows that are not
// ascending, distinct and below n_rows (they index the per-row buffers and
// the bin columns directly, and the unsampled rows are found by a merge
// walk), and, unless resident, grad or hess shorter than n_rows. Throws
// std::invalid_argument whose message starts with "<grower>::grow: ".
void check_grow_arguments(std::string_view grower, std::size_t n_rows, std::span<const std::uint32_t> rows,
                          std::span<const float> grad, std::span<const float> hess, bool resident);

// What held back the root of a tree that stayed one leaf, when one gate
// alone did. Every split of a root whose rows' hessian sum is below
// 2 x config.min_child_hess leaves a child under min_child_hess (hessians
// are never negative): weighted rows reach it when their weights sum to far
// less than the row count, and unweighted ones where the start is sure of
// nearly every row (a rare class). A root of fewer rows than
// 2 x config.min_data_in_leaf is not split by the growers that read that
// gate (`reads_row_gate`): a small table, or a small sample of one. Only a
// root with at least two rows and a feature that passed the grower's other
// gates (`other_gates_passed`: depth, leaf count) and whose hessian sum is
// above 0 is told of: rows whose every hessian is 0 (logloss rows at an
// infinite score, already certain) have nothing to learn, whatever the
// settings. A root that both gates hold, or a tree that split, gets
// neither.
ShortRoot short_root(const TreeConfig& config, bool one_leaf, bool reads_row_gate, bool other_gates_passed,
                     std::size_t root_rows, std::size_t n_features, float root_hess);

// The previous tree's buffer, moved out of `held` (which is left empty) and
// sized to n_rows unless resident. Kept entries keep their old values: the
// grower overwrites every one. A resident tree makes no per-row outputs,
// except that a sampled root (a proper subset of the rows, `sampled`) that
// stays a leaf writes its rows: then the buffer is sized to n_rows and
// cleared, so those writes land inside it.
template <class T>
std::vector<T> take_recycled(std::vector<T>& held, std::size_t n_rows, bool resident, bool sampled = false) {
  std::vector<T> out = std::move(held);
  held.clear();
  if (!resident) {
    out.resize(n_rows, T{});
  } else if (sampled) {
    out.assign(n_rows, T{});
  }
  return out;
}

// Keeps a result's buffers for the next tree (frees those held before).
inline void keep_recycled(RecycledOutputs& recycled, std::vector<float> row_values,
                          std::vector<std::uint32_t> row_leaves) {
  recycled.row_values = std::move(row_values);
  recycled.row_leaves = std::move(row_leaves);
}

// An engine that can take over the training scores for a run of rounds.
template <class Engine>
concept ResidentEngine = requires(Engine& engine, const Dataset& dataset, DeviceObjectiveKind kind,
                                  std::span<const float> scores, std::span<float> out, float learning_rate) {
  { engine.resident_begin(dataset, kind, scores, learning_rate) } -> std::same_as<bool>;
  engine.resident_end(out);
  { engine.resident_diverged() } -> std::same_as<bool>;
};

// Its leafwise form also needs the tree section (the leaf histogram pool is
// sized from it).
template <class Engine>
concept LeafwiseResidentEngine =
    ResidentEngine<Engine> && requires(Engine& engine, const Dataset& dataset, const TreeConfig& config,
                                       DeviceObjectiveKind kind, std::span<const float> scores, float learning_rate) {
      { engine.resident_begin_leafwise(dataset, config, kind, scores, learning_rate) } -> std::same_as<bool>;
    };

// Whether `engine` takes over the training scores; an engine without
// residency refuses (false).
template <class Engine>
bool engine_resident_begin(Engine& engine, const Dataset& dataset, DeviceObjectiveKind kind,
                           std::span<const float> scores, float learning_rate) {
  if constexpr (ResidentEngine<Engine>) {
    return engine.resident_begin(dataset, kind, scores, learning_rate);
  } else {
    return false;
  }
}

// Hands the scores back from an engine that offers residency; nothing for
// one that does not.
template <class Engine>
void engine_resident_end(Engine& engine, std::span<float> scores) {
  if constexpr (ResidentEngine<Engine>) engine.resident_end(scores);
}

// Whether the engine's resident scores were turned non-finite; never for an
// engine without residency.
template <class Engine>
bool engine_resident_diverged(Engine& engine) {
  if constexpr (ResidentEngine<Engine>) {
    return engine.resident_diverged();
  } else {
    return false;
  }
}

}  // namespace tavrel::grower_detail
