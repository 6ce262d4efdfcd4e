/*
 * Turns the words of a command line into one command run and an exit code. A table of commands is
 * built on each call, each with its options and a closure to run it; parsing an option writes
 * straight into the options record which that closure later hands to the command. The records and
 * the table live in the same stack frame, so a command has to be run before that frame returns.
 * Help text is generated from the same table, and the outermost function turns exceptions and
 * failed writes to standard output into exit codes.
 */
#include "cli/front_end.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "common/file_buffer.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace tavrel::cli {
namespace {

using internal::err;
using internal::fail;
using internal::out;

// Returns an error text, or nothing when the value was taken.
using Apply = std::function<std::optional<std::string>(std::string_view value)>;

// The views do not own their text, so they must point at storage that outlives the table, as
// string literals do. An empty value_name decides the parsing as well as the help: such an option
// takes no word after it, and apply is called with an empty view.
struct Option {
  std::string_view long_name;
  std::string_view short_name;  // empty when there is none
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  Apply apply;
};

// run and missing take no arguments: they reach the options record through what they capture, so
// they give meaningful results once the options have been applied.
struct Command {
  std::string_view name;
  std::string_view summary;
  std::vector<Option> options;
  std::function<int()> run;
  // A required option left out, checked after parsing; empty when none is.
  std::function<std::optional<std::string>()> missing = [] { return std::optional<std::string>(); };
};

// A file path: an empty one (which would mean "not given") or one holding a
// NUL byte (which the system would cut short) is a usage error.
Apply to_path(std::string& target, std::string_view option) {
  // The target is held by reference and written after both checks, so a refused value leaves it as
  // it was. Used alone, a repeated option overwrites the earlier path and the last one wins.
  return [&target, option](std::string_view v) -> std::optional<std::string> {
    if (path_defect(v) == PathDefect::empty) return "option '" + std::string(option) + "' needs a path, got ''";
    if (path_defect(v) == PathDefect::nul) return "option '" + std::string(option) + "': " + describe_path_defect(v);
    target = std::string(v);
    return std::nullopt;
  };
}

// A path given once: a second one would silently replace the first (one
// configuration file is read, not two merged).
Apply to_single_path(std::string& target, std::string_view option) {
  // An empty target stands for "not given yet". This works because to_path refuses an empty path,
  // so the first accepted value leaves the target non-empty. Repeating the very same path is
  // refused too.
  return [&target, option, path = to_path(target, option)](std::string_view v) -> std::optional<std::string> {
    if (!target.empty()) {
      return "option '" + std::string(option) + "' is given twice ('" + target + "', then '" + std::string(v) +
             "'); one configuration file is read: put its settings in one file, or give the second file's keys with "
             "--set";
    }
    return path(v);
  };
}

Apply to_flag(bool& target) {
  return [&target](std::string_view) {
    target = true;
    return std::optional<std::string>();
  };
}

Apply to_override(std::vector<config::Override>& target) {
  return [&target](std::string_view v) -> std::optional<std::string> {
    // The split is at the first '=', so a value may hold more of them: "a=b=c" gives key "a" and
    // value "b=c". An empty key or value passes here. Entries are appended in command-line order,
    // which the promise "applied in order" in the help depends on.
    const std::size_t eq = v.find('=');
    if (eq == std::string_view::npos) return "--set needs key=value, got '" + std::string(v) + "'";
    target.push_back({std::string(v.substr(0, eq)), std::string(v.substr(eq + 1))});
    return std::nullopt;
  };
}

Apply to_count(std::uint64_t& target, std::string_view option) {
  return [&target, option](std::string_view v) -> std::optional<std::string> {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character it cannot use, so the end must be compared as well:
    // "12x" parses as 12 but is refused. A sign, as in "-1" or "+5", leading spaces and a number
    // above 64 bits are refused too, and the target keeps its value.
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) {
      return std::string(option) + " needs a non-negative integer, got '" + std::string(v) + "'";
    }
    target = n;
    return std::nullopt;
  };
}

// -c/--config, --set and --print-config, shared by the commands that resolve
// a configuration.
template <class Opts>
void add_config_options(std::vector<Option>& options, Opts& opts) {
  options.push_back({"--config", "-c", "FILE", "TOML configuration file (default: built-in defaults)",
                     to_single_path(opts.config, "--config")});
  options.push_back({"--set", "", "KEY=VALUE", "override one key, e.g. tree.max_depth=8 (repeatable, applied in order)",
                     to_override(opts.overrides)});
  options.push_back({"--print-config", "", "", "print the resolved configuration and stop", to_flag(opts.print_config)});
}

std::optional<std::string> require_model(const std::string& model, bool print_config) {
  // Printing the configuration needs no model, so --print-config lifts the requirement. The check
  // has to wait until all options are parsed, since that flag may come last.
  if (model.empty() && !print_config) return std::string("--model is required");
  return std::nullopt;
}

std::string help_text(const Command& command) {
  std::string text = "usage: tavrel " + std::string(command.name) + (command.options.empty() ? "" : " [options]") +
                     "\n\n" + std::string(command.summary) + "\n\noptions:\n";
  std::vector<std::string> heads;
  std::size_t width = 10;  // "-h, --help"
  for (const Option& o : command.options) {
    // Four spaces stand in for "-x, ", so that long names line up whether or not an option has a
    // short one.
    std::string head = o.short_name.empty() ? "    " : std::string(o.short_name) + ", ";
    head += o.long_name;
    if (!o.value_name.empty()) head.append(" ").append(o.value_name);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  const auto line = [&](const std::string& head, std::string_view help) {
    // The width is the longest head and at least 10, so the unsigned subtraction cannot wrap. For
    // predict the longest is "    --num-iteration N" with 21 characters, so "-h, --help" gets 21 -
    // 10 + 2 = 13 spaces. This is why all heads are gathered before the first line is written.
    text += "  " + head + std::string(width - head.size() + 2, ' ') + std::string(help) + "\n";
  };
  for (std::size_t i = 0; i < heads.size(); ++i) line(heads[i], command.options[i].help);
  line("-h, --help", "show this help");
  return text;
}

// This list is written by hand, unlike a command's own help: a command added to or renamed in
// dispatch must be changed here too.
constexpr std::string_view kOverview =
    "usage: tavrel <command> [options]\n"
    "\n"
    "Gradient-boosted decision trees from the command line.\n"
    "\n"
    "commands:\n"
    "  fit         train a model on data.train (validation: data.valid)\n"
    "  predict     score a data file with a saved model\n"
    "  eval        print a saved model's metrics on a labelled data file\n"
    "  bench       time loading, training and scoring of one configuration\n"
    "  importance  print a saved model's feature importance\n"
    "  dump        print a saved model's trees\n"
    "  info        list the objectives, growers, samplers and their combinations\n"
    "  params      print the default configuration\n"
    "\n"
    "'tavrel <command> --help' describes a command's options.\n";

int usage_error(std::string_view command, const std::string& message) {
  const std::string who = command.empty() ? "tavrel" : "tavrel " + std::string(command);
  const std::string hint = command.empty() ? "tavrel --help" : who + " --help";
  // The message may quote words the user typed, so it goes through printable_text before it is
  // written. A predict call without a model reads: tavrel predict: --model is required (try
  // 'tavrel predict --help').
  err(who + ": " + printable_text(message) + " (try '" + hint + "')\n");
  return 2;
}

// Parses the options and runs the command; usage errors give 2.
int run_command(Command& command, std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help is acted on when the loop reaches it, before the check for missing options, so "predict
    // --help" works without --model. A bad option in front of it is still a usage error.
    if (arg == "-h" || arg == "--help") {
      out(help_text(command));
      return 0;
    }
    std::string_view name = arg;
    // Optional, so that "--data=" (an empty value) differs from "--data" (the value is the next
    // word), and a flag written "--link=" can be refused. The first '=' ends the name:
    // "--set=tree.max_depth=8" gives "--set" and "tree.max_depth=8". Short options have no such
    // form, so "-m=x" is looked up whole and is unknown.
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    } else if (!arg.starts_with("-") || arg.size() == 1) {
      return usage_error(command.name, "unexpected argument '" + std::string(arg) + "'");
    }
    const Option* option = nullptr;
    for (const Option& o : command.options) {
      if (o.long_name == name || (!o.short_name.empty() && o.short_name == name)) option = &o;
    }
    if (option == nullptr) return usage_error(command.name, "unknown option '" + std::string(name) + "'");
    std::string_view value;
    if (option->value_name.empty()) {
      if (inline_value) return usage_error(command.name, "option '" + std::string(name) + "' takes no value");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, even one starting with '-', and the
      // increment keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      return usage_error(command.name, "option '" + std::string(name) + "' needs a value");
    }
    if (const std::optional<std::string> problem = option->apply(value)) return usage_error(command.name, *problem);
  }
  if (const std::optional<std::string> problem = command.missing()) return usage_error(command.name, *problem);
  return command.run();
}

int dispatch(std::span<const std::string_view> args) {
  if (args.empty()) return usage_error("", "missing command");
  const std::string_view name = args.front();
  if (name == "-h" || name == "--help") {
    out(kOverview);
    return 0;
  }
  const std::span<const std::string_view> rest = args.subspan(1);

  // Each command's record is created, though one command at most runs. The closures below refer to
  // these locals, so they must be declared in this frame and outlive the run_command call.
  FitOpts fit;
  PredictOpts predict;
  EvalOpts eval;
  BenchOpts bench;
  ImportanceOpts importance;
  DumpOpts dump;
  std::vector<Command> commands;

  Command c{"fit", "Trains a model on data.train, validating on the first data.valid file, and saves it.", {}, [&] {
              return run_fit(fit);
            }};
  add_config_options(c.options, fit);
  c.options.push_back({"--model-out", "", "FILE", "save the trained model to FILE",
                       to_path(fit.model_out, "--model-out")});
  c.options.push_back({"--init-model", "", "FILE", "continue training the model saved in FILE",
                       to_path(fit.init_model, "--init-model")});
  commands.push_back(std::move(c));

  // A whole new Command is assigned because c was moved from. This also resets missing to its
  // default, so a check set for one command does not carry over to the next, as from eval to
  // bench.
  c = Command{"predict",
              "Writes one prediction per row of a data file: raw scores unless --link, class ids for a softmax "
              "model either way.",
              {},
              [&] { return run_predict(predict); }};
  add_config_options(c.options, predict);
  c.options.push_back({"--model", "-m", "FILE", "the saved model", to_path(predict.model, "--model")});
  c.options.push_back({"--data", "-d", "FILE", "the file to score (default: data.test)",
                       to_path(predict.data, "--data")});
  c.options.push_back({"--output", "-o", "FILE", "write the predictions to FILE (default: standard output)",
                       to_path(predict.output, "--output")});
  c.options.push_back({"--link", "", "",
                       "apply the objective's inverse link (probabilities for logloss; softmax class ids stay)",
                       to_flag(predict.link)});
  c.options.push_back({"--num-iteration", "", "N", "use the first N rounds (default 0: all)",
                       to_count(predict.num_iteration, "--num-iteration")});
  c.missing = [&] { return require_model(predict.model, predict.print_config); };
  commands.push_back(std::move(c));

  c = Command{"eval", "Prints a saved model's metrics (metrics.eval) on a labelled data file.", {},
              [&] { return run_eval(eval); }};
  add_config_options(c.options, eval);
  c.options.push_back({"--model", "-m", "FILE", "the saved model", to_path(eval.model, "--model")});
  c.options.push_back({"--data", "-d", "FILE", "the labelled file (default: data.test)", to_path(eval.data, "--data")});
  c.missing = [&] { return require_model(eval.model, eval.print_config); };
  commands.push_back(std::move(c));

  c = Command{"bench", "Times loading, training and scoring of data.train (scoring data.test when set).", {},
              [&] { return run_bench(bench); }};
  add_config_options(c.options, bench);
  c.options.push_back({"--model-out", "", "FILE", "save the trained model to FILE",
                       to_path(bench.model_out, "--model-out")});
  commands.push_back(std::move(c));

  c = Command{"importance", "Prints a saved model's feature importance by gain and split count.", {},
              [&] { return run_importance(importance); }};
  c.options.push_back({"--model", "-m", "FILE", "the saved model", to_path(importance.model, "--model")});
  // This command has no --print-config, so the model is required without exception.
  c.missing = [&] { return require_model(importance.model, false); };
  commands.push_back(std::move(c));

  c = Command{"dump", "Prints a saved model's trees as text.", {}, [&] { return run_dump(dump); }};
  c.options.push_back({"--model", "-m", "FILE", "the saved model", to_path(dump.model, "--model")});
  c.missing = [&] { return require_model(dump.model, false); };
  commands.push_back(std::move(c));

  commands.push_back(Command{"info", "Lists the objectives, growers, samplers and their combinations.", {}, [] {
                               return run_info();
                             }});
  commands.push_back(Command{"params", "Prints the default configuration as TOML.", {}, [] { return run_params(); }});

  for (Command& command : commands) {
    if (command.name == name) return run_command(command, rest);
  }
  return usage_error("", "unknown command '" + std::string(name) + "'");
}

}  // namespace

int run_command_line(std::span<const std::string_view> args) {
  int code = 0;
  try {
    code = dispatch(args);
  } catch (const std::exception& e) {
    // Flushed first, so that what the command had already printed comes before the error message
    // when both streams go to the same place.
    std::fflush(stdout);
    code = fail(e.what());
  }
  // Output that did not reach its destination is a failure, not a success,
  // told with its reason as every failed write is.
  errno = 0;
  // A buffered write may fail only when the buffer is emptied, so the result is not known until
  // this flush. errno is cleared beforehand because a successful call need not reset it.
  const bool flushed = std::fflush(stdout) == 0;
  const int reason = !flushed && errno != 0 ? errno : internal::out_error();
  // The stream's error mark stays set after an earlier failed write, so it is tested even when
  // this last flush succeeds with nothing left to write.
  if (!flushed || std::ferror(stdout)) {
    err("error: cannot write to standard output" +
        (reason != 0 ? ": " + detail::describe_errno(reason) : std::string()) + "\n");
    // The mark would otherwise last beyond this call and make a later one in the same process
    // report a failure.
    std::clearerr(stdout);
    // A code that already tells of a failure is kept: a usage error stays 2.
    if (code == 0) code = 1;
  }
  return code;
}

}  // namespace tavrel::cli
