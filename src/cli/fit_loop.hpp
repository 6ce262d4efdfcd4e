#pragma once
// The one training driver of the command line and the Python module: rounds,
// progress ticks, per-round validation losses and early stopping.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "booster/ibooster.hpp"
#include "cli/records.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"

namespace tavrel::cli {

using TickCallback = std::function<void(const FitTick&)>;
using RoundCallback = std::function<void(std::size_t done, std::size_t planned)>;
using LossHistory = std::optional<std::reference_wrapper<std::vector<float>>>;
// Called after every round; an exception it throws ends the fit and reaches
// the caller (the Python module stops there on Ctrl-C).
using RoundCheck = std::function<void()>;
// Takes the loop's own report lines (the early stop), each with its line
// break; the caller chooses the stream, so that a model written to standard
// output is not mixed with them.
using ReportLine = std::function<void(std::string_view line)>;

// Trains booster.n_iters rounds on train.dataset, continuing `initial` when
// given (its rounds stay in the model) or a new booster of the configured
// combination. Ticks go to `on_tick` every n_iters / log_intervals rounds
// (and before the first); with a validation set the loss of every round is
// appended to `history` and, with booster.early_stopping_rounds above 0,
// the model is cut back to its best round once the loss has not improved
// for that many rounds, or once a round after a finite best diverges (both
// told to `report` when given, the divergence else on standard error;
// without early stopping, or before a finite best, the TrainingDiverged
// error goes on to the caller). Ticks and lines count rounds as the model
// does, a continued model's own rounds first. Validation rows of another width than the training rows are
// refused before any round (std::invalid_argument). A tree of a new
// model's first round that stays one leaf only because one gate held its
// root (IBooster::held_root: its rows' hessian sum below
// 2 x tree.min_child_hess, as weights normalised to sum 1 keep every round,
// or its rows fewer than 2 x tree.min_data_in_leaf, as in a small table) is
// told once to `notice` when given, with the cause that holds and a change
// that IBooster::first_root_splits finds lets the root split; nothing is
// told where no such change does, nor where no setting would let it split
// (on the rows of positive weight, labels all equal, every feature a single
// value). Later rounds, a continued model's first among them, are not
// watched: a fit that learns its rows well (logloss on separable rows) comes
// to such roots as a matter of course. booster.n_iters=0 gives a new model
// its start value (IBooster::set_start). Of the configuration the booster
// section's loop settings, the dispatch names and parallel.device_id are
// read, and for the notice the whole of it, on which that check is made.
std::unique_ptr<IBooster> train_with_progress(const Config& config, const LabeledData& train,
                                              const LabeledData* valid, const TickCallback& on_tick,
                                              std::unique_ptr<IBooster> initial, LossHistory history,
                                              const RoundCheck& after_round = {}, const ReportLine& report = {},
                                              const Notice& notice = {});
std::unique_ptr<IBooster> train_with_progress(const Config& config, const LoadedTrainValid& data,
                                              const TickCallback& on_tick, std::unique_ptr<IBooster> initial,
                                              LossHistory history, const RoundCheck& after_round = {},
                                              const ReportLine& report = {}, const Notice& notice = {});

// Rounds only: a new booster trained for booster.n_iters rounds.
std::unique_ptr<IBooster> train_in_memory(const Config& config, const Dataset& dataset,
                                          const RoundCallback& on_round);

}  // namespace tavrel::cli
