#include "discovery.hpp"

#include <optional>

#include "path_components.hpp"
#include "platform/platform.hpp"
#include "run_end.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

constexpr std::string_view kScoreExtension = ".pts";
constexpr std::string_view kChartExtension = ".ptc";
constexpr std::size_t kKeptComponents = 3;

// The last three components of entry below score_folder, joined with the separator; nothing
// when the entry lies fewer than three levels below.
std::optional<std::string> kept_part(std::string_view score_folder, std::string_view entry_path) {
  std::vector<std::string_view> folder = path_components(score_folder, kNativePathStyle);
  std::vector<std::string_view> entry = path_components(entry_path, kNativePathStyle);
  // Every entry path begins with the score folder's text, so its components come first.
  std::size_t common = 0;
  while (common < folder.size() && common < entry.size() && folder[common] == entry[common])
    ++common;
  if (common != folder.size()) return std::nullopt;
  std::size_t below = entry.size() - common;
  if (below < kKeptComponents) return std::nullopt;
  std::string kept;
  for (std::size_t i = entry.size() - kKeptComponents; i < entry.size(); ++i) {
    if (!kept.empty()) kept += platform::kSeparator;
    kept += entry[i];
  }
  return kept;
}

// The start of the walk is missing, or a folder on its way is a file.
bool is_absent(const IoError& error) {
  return error.kind() == IoError::Kind::NotFound || error.kind() == IoError::Kind::NotADirectory;
}

std::string replace_score_extensions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(kScoreExtension, from)) != std::string_view::npos;) {
    out.append(text.substr(from, at - from));
    out.append(kChartExtension);
    from = at + kScoreExtension.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string chart_path_for(std::string_view root, std::string_view score_folder,
                           std::string_view entry_path) {
  std::string kept = unwrap(kept_part(score_folder, entry_path));
  std::string chart_path(root);
  chart_path += platform::kSeparator;
  chart_path += "songs";
  chart_path += platform::kSeparator;
  chart_path += replace_score_extensions(kept);
  return chart_path;
}

namespace {

// The job of one walk entry, when it is a score file, or the link it is; ends the run on a name
// that is not UTF-8 or a score file too close to the score folder, naming the entry.
void add_job(const std::string& root, const std::string& score_folder,
             const platform::WalkEntry& entry, Discovery& found) {
  PlaceScope place(kEntryPlace, entry.path);
  // Every name is tested, selected or not: one that is not UTF-8 ends the run.
  std::optional<std::string_view> name;
  if (is_valid_utf8(entry.name())) name = entry.name();
  std::string_view checked = unwrap(std::move(name));
  if (!checked.ends_with(kScoreExtension)) {
    if (entry.kind == platform::EntryKind::Link && entry.depth > 0)
      found.links.push_back(entry.path);
    return;
  }
  std::string chart_path = chart_path_for(root, score_folder, entry.path);
  found.jobs.push_back(ImportJob{entry.path, std::move(chart_path)});
}

}  // namespace

Discovery discover_jobs(const std::string& root, std::vector<RunEnded>* failures) {
  std::string score_folder = root + platform::kSeparator + "score";
  Discovery found;
  platform::DirWalker walker(score_folder);
  for (bool start = true;; start = false) {
    std::optional<platform::WalkItem> item = walker.next();
    if (!item) break;
    if (!*item) {
      // A Pelta folder without a score folder simply has no scores; anything else that cannot
      // be read leaves scores behind, and the player is told which.
      if (!(start && is_absent(item->error().error))) found.walk_failures.push_back(item->error());
      continue;
    }
    if (!failures) {
      add_job(root, score_folder, **item, found);
    } else if (std::optional<RunEnded> failed =
                   failure_of([&] { add_job(root, score_folder, **item, found); })) {
      failures->push_back(std::move(*failed));
    }
  }
  return found;
}

Discovery discover_behind_links(const std::string& root, const std::vector<std::string>& links) {
  const std::string score_folder = root + platform::kSeparator + "score";
  Discovery found;
  for (const std::string& link : links) {
    platform::DirWalker walker(link);
    for (bool start = true;; start = false) {
      std::optional<platform::WalkItem> item = walker.next();
      if (!item) break;
      if (!*item) {
        if (!(start && is_absent(item->error().error)))
          found.walk_failures.push_back(item->error());
        continue;
      }
      const platform::WalkEntry& entry = **item;
      if (!entry.name().ends_with(kScoreExtension) || !is_valid_utf8(entry.path)) continue;
      std::optional<std::string> kept = kept_part(score_folder, entry.path);
      if (!kept) continue;
      std::string chart_path = root;
      chart_path += platform::kSeparator;
      chart_path += "songs";
      chart_path += platform::kSeparator;
      chart_path += replace_score_extensions(*kept);
      found.jobs.push_back(ImportJob{entry.path, std::move(chart_path)});
    }
  }
  return found;
}

}  // namespace pelta
