#include "brask/observers/signals/resource_usage.h"

#include <array>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

struct ResourceWord {
  std::string_view word;  // lower case
  std::string_view resource;
};

// Processor load is left out: a busy processor is not an exhausted one.
constexpr std::array<ResourceWord, 10> kResourceWords = {{
    {"disk", "disk"},
    {"filesystem", "disk"},
    {"inodes", "disk"},
    {"storage", "disk"},
    {"memory", "memory"},
    {"mem", "memory"},
    {"ram", "memory"},
    {"swap", "swap"},
    {"network", "network"},
    {"bandwidth", "network"},
}};

// How far a figure may stand from the word it belongs to, on the same line.
constexpr std::size_t kMaxGap = 24;
constexpr std::size_t kMaxJsonBytes = 64 * 1024;
constexpr std::string_view kDfUseColumn = "Use%";

void note(std::vector<ResourceUsage>& out, std::string_view resource, double pct) {
  if (!(pct >= 0.0 && pct <= 100.0)) return;
  for (auto& usage : out) {
    if (usage.resource == resource) {
      usage.usage_pct = std::max(usage.usage_pct, pct);
      return;
    }
  }
  out.push_back({std::string(resource), pct});
}

struct Figure {
  double value = 0.0;
  std::size_t begin = 0;  // where its digits start
};

// The number that ends just before the '%' at `percent`.
std::optional<Figure> figure_before(std::string_view text, std::size_t percent) {
  auto begin = percent;
  while (begin > 0 &&
         ((text[begin - 1] >= '0' && text[begin - 1] <= '9') || text[begin - 1] == '.')) {
    --begin;
  }
  if (begin == percent) return std::nullopt;
  Figure figure{0.0, begin};
  const auto [end, error] =
      std::from_chars(text.data() + begin, text.data() + percent, figure.value);
  if (error != std::errc{} || end != text.data() + percent) return std::nullopt;
  return figure;
}

std::optional<std::string_view> resource_of(std::string_view word) {
  constexpr std::size_t kLongest = 10;
  if (word.size() > kLongest) return std::nullopt;
  const auto lowered = ascii_lowered(word);
  for (const auto& [known, resource] : kResourceWords) {
    if (lowered == known) return resource;
  }
  return std::nullopt;
}

// Nothing but plain words may stand between a resource and its figure: another number or the end
// of a clause means the figure is about something else ("disk is 3 years old; 50% off").
bool plain_gap(std::string_view between) {
  return between.size() <= kMaxGap &&
         between.find_first_of("0123456789.;,!?()") == std::string_view::npos;
}

// Words and percentages within one line: a percentage belongs to the nearest resource word on
// its line, before or after it, with a plain gap between them.
void scan_line(std::string_view line, std::vector<ResourceUsage>& out) {
  struct Word {
    std::size_t begin, end;
    std::string_view resource;
  };
  std::vector<Word> words;
  for (std::size_t at = 0; at < line.size();) {
    if (!is_word_char(line[at])) {
      ++at;
      continue;
    }
    auto end = at;
    while (end < line.size() && is_word_char(line[end])) ++end;
    if (auto resource = resource_of(line.substr(at, end - at))) {
      words.push_back({at, end, *resource});
    }
    at = end;
  }
  if (words.empty()) return;
  for (auto percent = line.find('%'); percent != std::string_view::npos;
       percent = line.find('%', percent + 1)) {
    const auto figure = figure_before(line, percent);
    if (!figure) continue;
    const Word* best = nullptr;
    std::size_t best_gap = kMaxGap + 1;
    for (const auto& word : words) {
      std::string_view between;
      if (word.end <= figure->begin) {
        between = line.substr(word.end, figure->begin - word.end);
      } else if (word.begin > percent) {
        between = line.substr(percent + 1, word.begin - percent - 1);
      } else {
        continue;
      }
      if (plain_gap(between) && between.size() < best_gap) {
        best_gap = between.size();
        best = &word;
      }
    }
    if (best != nullptr) note(out, best->resource, figure->value);
  }
}

// `df` output: the rows under a header with a "Use%" column, each a disk's usage, up to the
// first line that holds no percentage.
void scan_df(std::string_view text, std::vector<ResourceUsage>& out) {
  const auto header = text.find(kDfUseColumn);
  if (header == std::string_view::npos) return;
  for (auto line_start = text.find('\n', header); line_start != std::string_view::npos;) {
    const auto line_end = text.find('\n', line_start + 1);
    const auto line =
        text.substr(line_start + 1, line_end == std::string_view::npos ? std::string_view::npos
                                                                       : line_end - line_start - 1);
    bool row = false;
    for (auto percent = line.find('%'); percent != std::string_view::npos;
         percent = line.find('%', percent + 1)) {
      if (auto figure = figure_before(line, percent)) {
        note(out, "disk", figure->value);
        row = true;
      }
    }
    if (!row) return;
    line_start = line_end;
  }
}

void scan_json(std::string_view text, std::vector<ResourceUsage>& out) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{' || text.size() > kMaxJsonBytes) return;
  // Only a document that can hold a percentage is worth parsing.
  if (text.find("pct") == std::string_view::npos &&
      text.find("percent") == std::string_view::npos) {
    return;
  }
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return;
  const auto resource = json.find("resource");
  const auto usage = json.find("usage_pct");
  if (resource != json.end() && resource->is_string() && usage != json.end() &&
      usage->is_number()) {
    if (auto known = resource_of(ascii_lowered(resource->get<std::string>()))) {
      note(out, *known, usage->get<double>());
    }
  }
  // Members such as "disk_usage_pct" or "memory_percent".
  for (const auto& [key, value] : json.items()) {
    if (!value.is_number()) continue;
    const auto lowered = ascii_lowered(key);
    if (lowered.find("pct") == std::string::npos && lowered.find("percent") == std::string::npos) {
      continue;
    }
    const auto stem = lowered.substr(0, lowered.find('_'));
    if (auto known = resource_of(stem)) note(out, *known, value.get<double>());
  }
}

}  // namespace

std::vector<ResourceUsage> find_resource_usage(std::string_view text) {
  std::vector<ResourceUsage> out;
  // Only lines with a percentage sign can report a usage.
  for (auto percent = text.find('%'); percent != std::string_view::npos;) {
    const auto start = text.rfind('\n', percent);
    const auto line_start = start == std::string_view::npos ? 0 : start + 1;
    auto line_end = text.find('\n', percent);
    if (line_end == std::string_view::npos) line_end = text.size();
    scan_line(text.substr(line_start, line_end - line_start), out);
    percent = line_end == text.size() ? std::string_view::npos : text.find('%', line_end);
  }
  scan_df(text, out);
  scan_json(text, out);
  return out;
}

}  // namespace brask::observers::signals
