// The UTF-8 check against a decoder that follows the definition, path components under both
// path styles, and chart_path_for. The input is the UTF-8 text; for the chart path it is also
// split at a NUL byte into a root and the rest of an entry path below root/score, as the walk
// gives them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.hpp"
#include "fuzz_support.hpp"
#include "path_components.hpp"
#include "run_end.hpp"
#include "utf8.hpp"

namespace {

// POSIX components by the plain rule: "/" first for an absolute path, then the names between
// slashes, skipping empty ones and "." except a leading "." of a relative path.
std::vector<std::string_view> reference_posix_components(std::string_view path) {
  std::vector<std::string_view> components;
  const bool absolute = path.starts_with('/');
  if (absolute) components.push_back(path.substr(0, 1));
  bool first = !absolute;
  for (std::string_view name : fuzz::split(path, '/')) {
    if (name.empty()) continue;
    if (name != "." || (first && components.empty() && path.starts_with('.')))
      components.push_back(name);
    first = false;
  }
  return components;
}

void check_views(std::string_view path, const std::vector<std::string_view>& components) {
  const char* previous_end = path.data();
  for (std::string_view component : components) {
    fuzz::check(!component.empty(), "no component is empty");
    fuzz::check(component.data() >= previous_end &&
                    component.data() + component.size() <= path.data() + path.size(),
                "components are views of the path, in order, without overlap");
    previous_end = component.data() + component.size();
  }
}

void check_components(std::string_view path) {
  const auto posix = pelta::path_components(path, pelta::PathStyle::Posix);
  check_views(path, posix);
  fuzz::check(posix == reference_posix_components(path), "POSIX components follow the plain rule");

  const auto windows = pelta::path_components(path, pelta::PathStyle::Windows);
  check_views(path, windows);
  // Past a prefix and a root, no name holds a backslash, and "." stands only at the start.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i >= 2) {
      fuzz::check(windows[i].find('\\') == std::string_view::npos,
                  "a Windows name holds no backslash");
      fuzz::check(windows[i] != ".", "\".\" stands only at the start");
    }
  }
}

void check_chart_path(std::string_view root, std::string_view folder, std::string_view entry) {
  const auto folder_parts = reference_posix_components(folder);
  const auto entry_parts = reference_posix_components(entry);
  const bool below = entry_parts.size() >= folder_parts.size() + 3 &&
                     std::equal(folder_parts.begin(), folder_parts.end(), entry_parts.begin());
  std::string chart;
  try {
    chart = pelta::chart_path_for(root, folder, entry);
  } catch (const pelta::RunEnded&) {
    fuzz::check(!below, "only an entry fewer than three levels below the folder ends the run");
    return;
  }
  fuzz::check(below, "an entry fewer than three levels below the folder ends the run");
  const std::string head = std::string(root) + "/songs/";
  fuzz::check(chart.starts_with(head), "the chart path starts with root/songs/");
  const std::string_view kept = std::string_view(chart).substr(head.size());
  const auto kept_parts = fuzz::split(kept, '/');
  fuzz::check(kept_parts.size() == 3, "three components are kept");
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view original = entry_parts[entry_parts.size() - 3 + i];
    std::string renamed(original);
    for (std::size_t at; (at = renamed.find(".pts")) != std::string::npos;) renamed[at + 3] = 'c';
    fuzz::check(kept_parts[i] == renamed, "a kept component has every .pts made .ptc");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelta::set_diagnostic_sink(fuzz::discard_diagnostic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto points = fuzz::utf8_code_points(text);
  fuzz::check(pelta::is_valid_utf8(text) == points.has_value(),
              "is_valid_utf8 agrees with the definition of UTF-8");
  if (points) fuzz::check(pelta::count_chars(text) == *points, "count_chars counts code points");

  check_components(text);
  const auto parts = fuzz::split(text, '\0');
  if (parts.size() == 2) {
    const std::string folder = std::string(parts[0]) + "/score";
    check_chart_path(parts[0], folder, folder + "/" + std::string(parts[1]));
  }
  return 0;
}
