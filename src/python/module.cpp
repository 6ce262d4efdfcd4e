// The `_tavrel` extension module: registration of `Model`, `Dataset` and the
// module functions with their signatures and docstrings. The body only
// registers: it reads no configuration, no environment and touches no GPU.
// Library exceptions reach Python through the binding library's default
// translation (std::invalid_argument -> ValueError, std::bad_alloc ->
// MemoryError, other std::exception -> RuntimeError), but for the failures
// of files and settings, raised by kind (python/exceptions.hpp).

#include <climits>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "common/parallel.hpp"
#include "common/temp_files.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "cuda/device.hpp"
#include "io/model_file.hpp"
#include "python/arguments.hpp"
#include "python/dataset.hpp"
#include "python/exceptions.hpp"
#include "python/interpreter_lock.hpp"
#include "python/model.hpp"
#include "python/train.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tavrel::python {
namespace {

Model load(const Taken<PathText>& given) {
  io::LoadedBooster loaded = load_model_file(path_argument(given, "path"));
  return Model(std::move(loaded.booster), std::move(loaded.bin_mappers), std::move(loaded.config), {});
}

// The entry points as Python calls them: every argument converted here, in
// one line naming it when it cannot be (python/arguments.hpp), then the
// library's own function.
using MatrixArg = Taken<HostMatrix>;
using PathArg = std::optional<Taken<PathText>>;

NumpyArray<float> predict(const Model& m, const MatrixArg& X, const Taken<std::uint64_t>& num_iteration) {
  return m.predict(matrix_argument(X, "X"), int_argument(num_iteration, "num_iteration"));
}
NumpyArray<double> predict_proba(const Model& m, const MatrixArg& X) {
  return m.predict_proba(matrix_argument(X, "X"));
}
NumpyArray<float> staged_predict(const Model& m, const MatrixArg& X) {
  return m.staged_predict(matrix_argument(X, "X"));
}
NumpyArray<std::uint32_t> predict_leaf(const Model& m, const MatrixArg& X) {
  return m.predict_leaf(matrix_argument(X, "X"));
}
NumpyArray<double> pred_contribs(const Model& m, const MatrixArg& X) {
  return m.pred_contribs(matrix_argument(X, "X"));
}
NumpyArray<double> feature_importance(const Model& m, const Taken<std::string>& type) {
  return m.feature_importance(text_argument(type, "type"));
}
void save(const Model& m, const Taken<PathText>& path) { m.save(path_argument(path, "path")); }

Model train_dataset(const Taken<Params>& params, const Dataset& dataset, const std::optional<Taken<EvalSet>>& eval_set,
                    const PathArg& init_model, const PathArg& config) {
  return train_on_dataset(params_argument(params), dataset, eval_set_argument(eval_set),
                          path_argument(init_model, "init_model"), path_argument(config, "config"));
}
Model train_arrays(const Taken<Params>& params, nb::handle X, nb::handle y,
                   const std::optional<Taken<EvalSet>>& eval_set, const PathArg& init_model, const PathArg& config,
                   nb::handle sample_weight) {
  return train_on_arrays(params_argument(params), X, y, eval_set_argument(eval_set),
                         path_argument(init_model, "init_model"), path_argument(config, "config"), sample_weight);
}

void new_dataset(Dataset* self, nb::handle X, nb::handle y, nb::handle weight, const Taken<std::int32_t>& max_bin,
                 const Taken<std::uint64_t>& n_samples, const Taken<std::uint64_t>& seed,
                 const Taken<std::int32_t>& min_data_in_bin, const std::optional<Taken<EdgeMapArgument>>& bin_edges,
                 const std::optional<Taken<std::string>>& device, const Taken<std::uint32_t>& device_id,
                 const Taken<std::uint32_t>& n_threads) {
  new (self) Dataset(X, y, weight, int_argument(max_bin, "max_bin"), int_argument(n_samples, "n_samples"),
                     int_argument(seed, "seed"), int_argument(min_data_in_bin, "min_data_in_bin"),
                     edge_map_argument(bin_edges), text_argument(device, "device"),
                     int_argument(device_id, "device_id"), int_argument(n_threads, "n_threads"));
}

std::string default_config_toml() { return config::dump_toml(Config{}); }

int n_threads() { return parallel::effective_threads(); }

// The end of the interpreter. The library's exit step waits for the
// rewrites in place on other threads and refuses their new saves, so it
// must not begin before every Python exit hook has run: a program's own
// hook, registered before the import, may still let a thread save the last
// checkpoint. So it runs among the interpreter's last steps, once the
// hooks have run, and also where the interpreter ends the process without
// exit (after an uncaught KeyboardInterrupt it finalizes, then raises
// SIGINT at its default action). No Python code runs there, nor is the
// lock held: the rewrites it waits for need none.
void end_saves_as_the_interpreter_ends() { process::end_saves_before_exit(); }

// Where the interpreter takes no more last steps: among its exit hooks.
void end_saves_among_exit_hooks() {
  const Unlocked unlocked;
  process::end_saves_before_exit();
}

// multiprocessing ends the children it forks (its fork and forkserver start
// methods) with os._exit, once their function has returned, its exit
// functions have run and their other non-daemon threads have been joined:
// neither the interpreter's end nor exit runs there, so a daemon thread's
// save would leave its temporary file, or a rewrite in place would be cut
// off. In such a child os._exit runs the exit step first. A status that
// os._exit refuses ends nothing, and runs no step.
bool exit_status(nb::handle status) {
  if (!PyLong_Check(status.ptr())) return false;
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(status.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  return overflow == 0 && value >= INT_MIN && value <= INT_MAX;
}

// The os._exit that runs the step: made once, held by the os module.
PyObject* exit_after_saves = nullptr;

void run_exit_step_at_os_exit(nb::handle) {
  const nb::module_ os = nb::module_::import_("os");
  const nb::object plain = os.attr("_exit");
  if (plain.ptr() == exit_after_saves) return;
  const nb::object wrapper = nb::cpp_function(
      [plain](const nb::args& args, const nb::kwargs& kwargs) {
        if (args.size() == 1 && kwargs.size() == 0 && exit_status(args[0])) {
          const Unlocked unlocked;
          process::end_saves_before_exit();
        }
        return plain(*args, **kwargs);
      },
      nb::name("_exit"));
  os.attr("_exit") = wrapper;
  exit_after_saves = wrapper.ptr();
}

// A child begins as multiprocessing's once it has run the functions that
// multiprocessing.util.register_after_fork registers; they are inherited
// by every fork. Not for a plain fork: what its os._exit does is the
// program's own affair. A child that imports the module itself (inside its
// function, or as its pickled work arrives) registers at the import.
void run_exit_step_in_multiprocessing_children(nb::handle module) {
  const nb::object util = nb::module_::import_("sys").attr("modules").attr("get")("multiprocessing.util");
  if (util.is_none()) return;
  util.attr("register_after_fork")(module, nb::cpp_function(&run_exit_step_at_os_exit));
}

void end_saves_as_processes_end(nb::module_& m) {
  if (Py_AtExit(&end_saves_as_the_interpreter_ends) != 0) {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&end_saves_among_exit_hooks));
  }
  const nb::object module = nb::borrow(m);
  run_exit_step_in_multiprocessing_children(module);
  nb::module_::import_("os").attr("register_at_fork")(
      nb::arg("after_in_child") = nb::cpp_function([module] { run_exit_step_in_multiprocessing_children(module); }));
  // Imported by a child's function, once the child has begun.
  const nb::object process = nb::module_::import_("sys").attr("modules").attr("get")("multiprocessing.process");
  if (!process.is_none() && !process.attr("parent_process")().is_none()) run_exit_step_at_os_exit(module);
}

// What `help` shows of the arrays a call takes: any array of real numbers,
// converted as astype(float32) in row-major order where needed, where the
// binding library would show a float32 C-order array.
#define TAVREL_ROWS_SIG(name, extra, result) \
  nb::sig("def " name "(self, X: numpy.ndarray" extra ") -> numpy.ndarray[dtype=" result "]")
#define TAVREL_TRAIN_SIG(data, extra)                                                                   \
  nb::sig("def train(params: collections.abc.Sequence[tuple[str, str]], " data                        \
          ", eval_set: tuple[numpy.ndarray, numpy.ndarray] | None = None, init_model: str | os.PathLike " \
          "| None = None, config: str | os.PathLike | None = None" extra ") -> _tavrel.Model")

constexpr const char* kPredictDoc =
    "The predictions for the rows of X (a 2-D array of real numbers, converted to float32 row-major as needed), "
    "one per row, after the objective's inverse link: a probability for logloss, a class id for softmax. "
    "num_iteration=0, or a value above the rounds held, uses every round; otherwise the first num_iteration rounds.";

constexpr const char* kPredictProbaDoc =
    "Class probabilities for the rows of X, from every round: (n_rows, n_classes) for softmax; for binary "
    "logloss one column, shape (n_rows,), the positive class's probability. Other objectives raise ValueError.";

constexpr const char* kStagedPredictDoc =
    "(n_iters, n_rows): row t holds predict(X, num_iteration=t + 1), the predictions after each round in turn.";

constexpr const char* kPredictLeafDoc =
    "(n_rows, n_trees): the leaf each row lands in, one column per tree. Width-1 objectives have one tree per "
    "round, so the columns are the boosting rounds in order. Softmax models grow one tree per class per round and "
    "the columns stay in that order, so column t is round t // n_classes, class t % n_classes.";

constexpr const char* kPredContribsDoc =
    "Each feature's contribution (TreeSHAP) to each row's raw score, the score before the inverse link: "
    "(n_rows, n_cols + 1), the bias last, or (n_rows, n_classes, n_cols + 1) for softmax, with n_cols X's "
    "columns. A row's values add up to its raw score.";

constexpr const char* kFeatureImportanceDoc =
    "One value per feature of the model, over every split of every tree: the sum of the splits' gains "
    "(type='gain') or their count (type='split').";

constexpr const char* kDumpDoc =
    "The trees as text, one block per tree: each split (feature, threshold, where NaN goes, gain, cover) with "
    "its two children indented below it, down to the leaf values.";

constexpr const char* kSaveDoc =
    "Write the model file to `path`, replacing what is there whole (load() reads it back). A failed save leaves an "
    "old file as it was.";

constexpr const char* kEvalHistoryDoc =
    "Per-round valid loss from fit (objective's own eval metric); empty without an eval set, after load(), and "
    "for a DART fit (booster.dart_drop_rate above 0): each DART round rescales the trees it drops, which changes "
    "the validation scores of the earlier rounds, so they cannot be carried from round to round (nor can such a fit "
    "stop early). Indexed by absolute model round: after an init_model warm start the pre-existing rounds appear as "
    "NaN placeholders.";

constexpr const char* kDatasetDoc =
    "A pre-binned dataset. Bins X once at construction and is reused across train(params, dataset) calls "
    "(hyperparameter search / CV), skipping the per-fit bin pass. All bin_mapper settings "
    "(max_bin/n_samples/seed/min_data_in_bin) are fixed here. `bin_edges` maps a column index to its explicit "
    "interior cut points (strictly increasing float32 array; k edges give k+1 bins); listed columns skip quantile "
    "fitting and the edges travel inside the model artifact, so predict/save/load work on raw values with no "
    "external transform. `device=\"cuda\"` bins on the GPU and keeps the matrix resident there, so every cuda_* "
    "fit adopts it with no upload (a sweep uploads once, not once per fit); it raises without a CUDA build and a "
    "visible device, and a later parallel.device_id that disagrees with `device_id` raises rather than migrating. "
    "A device-binned Dataset handed to a CPU grower materializes host bins once, on first use. `device` defaults "
    "to where X already is: pass a device-resident X (any CUDA array supporting DLPack, such as a cupy or torch "
    "array) and it is binned on the GPU in place, with no host round trip; y and weight may be device-resident "
    "too and are downloaded once, because tavrel keeps labels on the host. `n_threads` sizes the binning pass "
    "(0 = auto), the way parallel.n_threads sizes a fit.";

// A message must reach Python as text, and paths now arrive as bytes, so a
// message may echo bytes that are not UTF-8 (a file name in Latin-1, say),
// which Python cannot decode: such a message is raised with each stray byte
// as its \xNN text, as the binding library would raise it otherwise (the
// same exception class for each library exception). Every other exception
// goes on to the binding library's own translation.
void translate_undecodable_messages(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const nb::python_error&) {
    throw;
  } catch (const nb::builtin_exception&) {
    throw;
  } catch (const std::exception& e) {
    if (is_utf8(e.what())) throw;
    PyObject* type = PyExc_RuntimeError;
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
      type = PyExc_MemoryError;
    } else if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
      type = PyExc_IndexError;
    } else if (dynamic_cast<const std::overflow_error*>(&e) != nullptr) {
      type = PyExc_OverflowError;
    } else if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
               dynamic_cast<const std::domain_error*>(&e) != nullptr ||
               dynamic_cast<const std::length_error*>(&e) != nullptr ||
               dynamic_cast<const std::range_error*>(&e) != nullptr) {
      type = PyExc_ValueError;
    }
    PyErr_SetString(type, utf8_text(e.what()).c_str());
  }
}

// What protocols 2 and above make of a Model by default (a new object from
// copyreg.__newobj__, then __setstate__), given for every protocol: 0 and 1
// have no default for an extension type. Their pickles keep the same bytes.
nb::tuple reduce_model(nb::handle self) {
  return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(self.type()),
                        nb::cast<const Model&>(self).state());
}

// The module's functions and methods pickle by name, as the interpreter's
// built-in ones do: a function (or a method taken from its class) as its
// qualified name in `_tavrel`, a method bound to an object as getattr(the
// object, its name). Their types are the binding library's, shared with
// every module built on it, so this reduction is registered with copyreg
// for those types, and another module's functions get what they got before:
// the reduction registered for the type then, else the type's own.
nb::object reduce_by_name(nb::handle f, bool bound, nb::handle before) {
  const nb::object function = bound ? f.attr("__func__") : nb::borrow(f);
  if (nb::getattr(function, "__module__", nb::none()).equal(nb::str("_tavrel"))) {
    if (!bound) return function.attr("__qualname__");
    return nb::make_tuple(nb::module_::import_("builtins").attr("getattr"),
                          nb::make_tuple(f.attr("__self__"), function.attr("__name__")));
  }
  if (!before.is_none()) return before(f);
  return f.attr("__reduce_ex__")(2);
}

void pickle_by_name(nb::handle type, bool bound) {
  const nb::object table = nb::module_::import_("copyreg").attr("dispatch_table");
  const nb::object before = table.attr("get")(type);
  table[type] = nb::cpp_function([bound, before](nb::handle f) { return reduce_by_name(f, bound, before); });
}

void pickle_functions_by_name(const nb::module_& m) {
  const nb::object method = m.attr("Model").attr("dump");
  pickle_by_name(m.attr("load").type(), false);
  pickle_by_name(method.type(), false);
  // A bound method's type, from binding a method to any object.
  const nb::object bound = nb::steal(Py_TYPE(method.ptr())->tp_descr_get(method.ptr(), m.ptr(), nullptr));
  pickle_by_name(bound.type(), true);
}

constexpr const char* kNotPicklable =
    "Dataset is not picklable: it holds binned columns (device memory under device=\"cuda\") that no artifact "
    "carries. Rebuild it from X and y in the target process, or pickle the trained Model instead.";

constexpr const char* kTrainOnDatasetDoc =
    "Train on a prebuilt Dataset, reusing its binning across calls. bin_mapper.* overrides are rejected (binning "
    "is fixed by the Dataset). `eval_set=(Xv, yv)` is binned per call with the Dataset's mappers and enables "
    "per-iter eval and early stopping.";

constexpr const char* kTrainOnArraysDoc =
    "Train a booster on the rows of X (real numbers, converted to float32 row-major as needed). `params` is a "
    "list of (dotted-key, value-string) config overrides, e.g. ('tree.max_depth', '8'). `config` is a TOML file "
    "path used as the base config; params override it (the CLI's -c + --set ordering). `sample_weight` is an "
    "optional per-row weight vector (scales each row's gradient and hessian). X, y and sample_weight may instead be CUDA arrays supporting "
    "DLPack (cupy, torch, jax): X is then binned on the GPU in place, with no host round trip, and y and the "
    "weights are downloaded once. `eval_set` stays host-side, because the per-iteration eval predicts on the "
    "host.";

// Wrong calls of the module's functions and methods in one line naming the
// argument (see name_wrong_arguments), with the parameters as registered below.
void name_wrong_arguments_of(const nb::module_& m) {
  using K = ParameterKind;
  const nb::handle model = m.attr("Model");
  const nb::handle dataset = m.attr("Dataset");
  const Parameter self{"self", K::instance, true, model};
  const Parameter X{"X", K::matrix};
  for (const char* name : {"predict_proba", "staged_predict", "predict_leaf", "pred_contribs"}) {
    name_wrong_arguments(model.attr(name), std::string("Model.") + name, true, {{{self, X}}});
  }
  name_wrong_arguments(model.attr("predict"), "Model.predict", true,
                       {{{self, X, {"num_iteration", K::count, false}}}});
  name_wrong_arguments(model.attr("dump"), "Model.dump", true, {{{self}}});
  name_wrong_arguments(model.attr("feature_importance"), "Model.feature_importance", true,
                       {{{self, {"type", K::text, false}}}});
  name_wrong_arguments(model.attr("save"), "Model.save", true, {{{self, {"path", K::path}}}});
  name_wrong_arguments(dataset.attr("__init__"), "Dataset", true,
                       {{{{"self"}, {"X"}, {"y"}, {"weight", K::any, false}, {"max_bin", K::int32, false},
                          {"n_samples", K::count, false}, {"seed", K::count, false},
                          {"min_data_in_bin", K::int32, false}, {"bin_edges", K::any, false},
                          {"device", K::any, false}, {"device_id", K::uint32, false},
                          {"n_threads", K::uint32, false}}}});
  const Parameter params{"params", K::params};
  const Parameter eval_set{"eval_set", K::any, false};
  const Parameter init_model{"init_model", K::any, false};
  const Parameter config{"config", K::any, false};
  name_wrong_arguments(
      m.attr("train"), "train", false,
      {{{params, {"dataset", K::instance, true, dataset}, eval_set, init_model, config},
        "; a Dataset holds its rows' labels and weights: give them to Dataset(X, y, weight=...)"},
       {{params, {"X"}, {"y"}, eval_set, init_model, config, {"sample_weight", K::any, false}}}});
  name_wrong_arguments(m.attr("load"), "load", false, {{{{"path", K::path}}}});
  for (const char* name : {"default_config_toml", "cuda_available", "_n_threads"}) {
    name_wrong_arguments(m.attr(name), name, false, {Signature{}});
  }
}

}  // namespace
}  // namespace tavrel::python

NB_MODULE(_tavrel, m) {
  using namespace tavrel::python;
  m.attr("__doc__") = "tavrel gradient-boosted trees (native module)";
  note_interpreter_threads();
  // Imported by a new interpreter, the process goes on: an earlier one's
  // exit step in this process (an embedding host's) refuses no save now.
  tavrel::process::saves_go_on_after_exit();
  end_saves_as_processes_end(m);
  nb::register_exception_translator(&translate_undecodable_messages);
  // Tried first: files and settings failures by kind.
  add_exception_classes(m);
  nb::register_exception_translator(&translate_failure_kinds);

  // Weak references let caches and weakref.finalize hold a model.
  nb::class_<Model>(m, "Model", nb::is_weak_referenceable(), "A trained model; predicts, explains and saves.")
      .def("predict", &predict, "X"_a, "num_iteration"_a = 0,
           TAVREL_ROWS_SIG("predict", ", num_iteration: int = 0", "float32"), kPredictDoc)
      .def("predict_proba", &predict_proba, "X"_a, TAVREL_ROWS_SIG("predict_proba", "", "float64"), kPredictProbaDoc)
      .def("staged_predict", &staged_predict, "X"_a, TAVREL_ROWS_SIG("staged_predict", "", "float32"),
           kStagedPredictDoc)
      .def("predict_leaf", &predict_leaf, "X"_a, TAVREL_ROWS_SIG("predict_leaf", "", "uint32"), kPredictLeafDoc)
      .def("dump", &Model::dump, kDumpDoc)
      .def("pred_contribs", &pred_contribs, "X"_a, TAVREL_ROWS_SIG("pred_contribs", "", "float64"), kPredContribsDoc)
      .def("feature_importance", &feature_importance, "type"_a = "gain", kFeatureImportanceDoc)
      .def("save", &save, "path"_a, kSaveDoc)
      .def("__getstate__", &Model::state)
      .def("__setstate__", [](Model& self, const Model::State& state) { new (&self) Model(Model::from_state(state)); })
      .def("__reduce__", &reduce_model)
      .def_prop_ro("n_iters", &Model::n_iters,
                   "The boosting rounds the model holds (a softmax round grows one tree per class).")
      .def_prop_ro("eval_history", &Model::eval_history, kEvalHistoryDoc)
      .def_prop_ro("config_toml", &Model::config_toml,
                   "The settings the model was trained with, as the TOML text of a configuration file.")
      .def_prop_ro("objective_name", &Model::objective_name,
                   "The objective this model was trained with (e.g. mse, logloss, softmax).")
      .def_prop_ro("n_classes", &Model::n_classes,
                   "Class count for softmax models; 0 for every other objective (including binary logloss).");

  nb::class_<Dataset>(m, "Dataset", kDatasetDoc)
      .def("__init__", &new_dataset,
           nb::arg("X").none(), nb::arg("y").none(), nb::arg("weight").none() = nb::none(), "max_bin"_a = 255,
           "n_samples"_a = 200000, "seed"_a = 0, "min_data_in_bin"_a = 1, nb::arg("bin_edges").none() = nb::none(),
           nb::arg("device").none() = nb::none(), "device_id"_a = 0, "n_threads"_a = 0,
           nb::sig("def __init__(self, X: object | None, y: object | None, weight: object | None = None, "
                   "max_bin: int = 255, n_samples: int = 200000, seed: int = 0, min_data_in_bin: int = 1, "
                   "bin_edges: collections.abc.Mapping[int, numpy.ndarray] | None = None, device: str | None = "
                   "None, device_id: int = 0, n_threads: int = 0) -> None"),
           "Bin the rows of X (real numbers) with their labels y and optional per-row weights; see the class for "
           "the settings.")
      .def("__reduce__", [](const Dataset&) -> nb::object { throw std::runtime_error(kNotPicklable); })
      .def_prop_ro("device", &Dataset::device,
                   "Where the binned columns live: \"cuda\" for a device-binned dataset, \"cpu\" otherwise.")
      .def_prop_ro("n_rows", &Dataset::n_rows, "The rows binned.")
      .def_prop_ro("n_features", &Dataset::n_features, "The features (columns of X) binned.");

  m.def("train", &train_dataset, "params"_a, "dataset"_a, nb::arg("eval_set").none() = nb::none(),
        nb::arg("init_model").none() = nb::none(), nb::arg("config").none() = nb::none(),
        TAVREL_TRAIN_SIG("dataset: _tavrel.Dataset", ""), kTrainOnDatasetDoc);
  m.def("train", &train_arrays, "params"_a, nb::arg("X").none(), nb::arg("y").none(),
        nb::arg("eval_set").none() = nb::none(), nb::arg("init_model").none() = nb::none(),
        nb::arg("config").none() = nb::none(), nb::arg("sample_weight").none() = nb::none(),
        TAVREL_TRAIN_SIG("X: object | None, y: object | None", ", sample_weight: object | None = None"),
        kTrainOnArraysDoc);
  m.def("load", &load, "path"_a, "Load a model saved by Model.save.");
  m.def("default_config_toml", &default_config_toml,
        "Every setting at its default, as the TOML text of a configuration file (a start for `config`).");
  m.def("cuda_available", &tavrel::cuda_available,
        "True when the binary carries the CUDA backend and a usable device is present (cuda_* growers can train).");
  m.def("_n_threads", &n_threads,
        "Thread count of a call without its own setting (diagnostics): a train's parallel.n_threads and a "
        "Dataset's n_threads hold for that call alone.");
  pickle_functions_by_name(m);
  name_wrong_arguments_of(m);
}
