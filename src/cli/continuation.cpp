#include "cli/continuation.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "config/schema.hpp"

namespace tavrel::cli {
namespace {

// One setting's value as the line shows it (see the header).
template <class T>
std::string value_text(const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    return format_shortest(v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string text = "\"";
    text += printable_text(v);
    text += '"';
    return text;
  } else {
    std::string text = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) text += ", ";
      text += value_text(v[i]);
    }
    return text + "]";
  }
}

// Whether the model's booster reads `section`.`key` (see the header).
bool kept(std::string_view section, std::string_view key, const DispatchConfig& dispatch) {
  if (section == "tree") return true;
  if (section == "booster") return key == "learning_rate" || key == "random_seed" || key == "dart_drop_rate";
  if (section == "sampler") {
    if (dispatch.sampler_name == "bernoulli") return key == "subsample";
    if (dispatch.sampler_name == "goss") return key == "top_rate" || key == "other_rate";
    return false;
  }
  if (section == "objective") {
    return (key == "huber_delta" && dispatch.objective_name == "huber") ||
           (key == "quantile_alpha" && dispatch.objective_name == "quantile");
  }
  return false;
}

}  // namespace

std::string settings_kept_from_model(const Config& model_config, const Config& call_config) {
  std::string text;
  config::internal::for_each_section([&](const auto& section) {
    const auto& own = model_config.*(section.member);
    const auto& given = call_config.*(section.member);
    config::internal::for_each_field(section, [&](const auto& field) {
      if (!kept(section.name, field.name, model_config.dispatch)) return;
      const auto& a = own.*(field.member);
      const auto& b = given.*(field.member);
      if (a == b) return;
      if (!text.empty()) text += ", ";
      text.append(section.name).append(".").append(field.name).append("=");
      text += value_text(a) + " (given " + value_text(b) + ")";
    });
  });
  return text;
}

}  // namespace tavrel::cli
