#pragma once
// The reflected configuration schema: sections and keys with their names and
// member pointers, in the one walk order used by loading, overrides, dumping
// and the model file. A key exists for all of them once it is a member of its
// record and a row here.

#include <cstddef>
#include <string_view>
#include <tuple>

#include "config/config.hpp"

namespace tavrel::config::internal {

// The declared name of the member that `MemPtr` designates, read from the
// compiler's signature text of this instance, so a key name can never drift
// from its member's name.
template <auto MemPtr>
consteval std::string_view field_name() {
  std::string_view sig = __PRETTY_FUNCTION__;
  const std::size_t start = sig.find("MemPtr = ");
  sig = sig.substr(start + 9);
  sig = sig.substr(0, sig.find_first_of(";]"));
  return sig.substr(sig.rfind("::") + 2);
}

template <class S, class T>
struct Field {
  using section_type = S;
  using value_type = T;
  std::string_view name;
  T S::*member;
};

template <class S, class Fields>
struct Section {
  using record_type = S;
  std::string_view name;
  S Config::*member;
  Fields fields;
};

template <auto MemPtr>
consteval auto field() {
  return []<class S, class T>(T S::*p) { return Field<S, T>{field_name<MemPtr>(), p}; }(MemPtr);
}

template <class S, class... Fs>
consteval auto section(std::string_view name, S Config::*member, Fs... fields) {
  return Section<S, std::tuple<Fs...>>{name, member, std::tuple<Fs...>{fields...}};
}

inline constexpr auto all_sections = std::make_tuple(
    section("data", &Config::data, field<&DataConfig::train>(), field<&DataConfig::test>(),
            field<&DataConfig::format>(), field<&DataConfig::header>(), field<&DataConfig::label_column>(),
            field<&DataConfig::weight_column>(), field<&DataConfig::valid>(),
            field<&DataConfig::ignore_columns>(), field<&DataConfig::libsvm_n_features>()),
    section("bin_mapper", &Config::bin_mapper, field<&BinMapperConfig::max_bin>(),
            field<&BinMapperConfig::n_samples>(), field<&BinMapperConfig::seed>(),
            field<&BinMapperConfig::min_data_in_bin>()),
    section("tree", &Config::tree, field<&TreeConfig::min_child_hess>(), field<&TreeConfig::min_gain_to_split>(),
            field<&TreeConfig::lambda_l2>(), field<&TreeConfig::lambda_l1>(), field<&TreeConfig::max_depth>(),
            field<&TreeConfig::min_data_in_leaf>(), field<&TreeConfig::max_leaves>(),
            field<&TreeConfig::feature_fraction>(), field<&TreeConfig::feature_seed>(),
            field<&TreeConfig::monotone_constraints>(), field<&TreeConfig::interaction_constraints>()),
    section("sampler", &Config::sampler, field<&SamplerConfig::subsample>(), field<&SamplerConfig::top_rate>(),
            field<&SamplerConfig::other_rate>()),
    section("booster", &Config::booster, field<&BoosterConfig::n_iters>(), field<&BoosterConfig::learning_rate>(),
            field<&BoosterConfig::random_seed>(), field<&BoosterConfig::log_intervals>(),
            field<&BoosterConfig::early_stopping_rounds>(), field<&BoosterConfig::dart_drop_rate>()),
    section("dispatch", &Config::dispatch, field<&DispatchConfig::objective_name>(),
            field<&DispatchConfig::grower_name>(), field<&DispatchConfig::sampler_name>()),
    section("metrics", &Config::metrics, field<&MetricsConfig::fit>(), field<&MetricsConfig::eval>()),
    section("parallel", &Config::parallel, field<&ParallelConfig::n_threads>(),
            field<&ParallelConfig::device_id>()),
    section("objective", &Config::objective, field<&ObjectiveConfig::huber_delta>(),
            field<&ObjectiveConfig::quantile_alpha>(), field<&ObjectiveConfig::n_classes>()));

// Calls fn(section) for each section descriptor in schema order.
template <class Fn>
constexpr void for_each_section(Fn&& fn) {
  std::apply([&](const auto&... s) { (fn(s), ...); }, all_sections);
}

// Calls fn(field) for each field descriptor of one section, in schema order.
template <class SectionT, class Fn>
constexpr void for_each_field(const SectionT& section, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, section.fields);
}

}  // namespace tavrel::config::internal
