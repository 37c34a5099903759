/*
 * Checks every file reference an agent makes against the filesystem. For each observation carrying
 * "file_reference", detect calls resolves, which joins the reference onto root_ and asks for the
 * path's status. It emits one warning per reference that does not resolve, and duplicates are
 * reported each time.
 */
#include "brask/detectors/hallucination.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/detectors/issue_builder.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription = "Detects references to non-existent files/APIs";
constexpr std::array<std::string_view, 1> kStrategies{"nudge"};
constexpr std::string_view kFileKind = "file";

bool resolves(std::string_view root, std::string_view reference) {
  // The operating system reads paths up to the first NUL; a reference with one inside would be
  // checked as a shorter, different path, so it cannot name an existing file.
  if (root.find('\0') != std::string_view::npos || reference.find('\0') != std::string_view::npos) {
    return false;
  }
  // path's operator/ keeps only the right side when that side is absolute. So root "." and
  // "src/a.cpp" give "./src/a.cpp", "/etc/hosts" stays "/etc/hosts" with root_ ignored, and "../x"
  // reaches outside the root.
  const auto joined = std::filesystem::path(root) / std::filesystem::path(reference);
  std::error_code error;
  // The error_code overload reports failures instead of throwing. Either an error or a
  // non-existing status counts as unresolved, so an unreadable path is reported the same as a
  // missing one.
  const auto status = std::filesystem::status(joined, error);
  return !error && std::filesystem::exists(status);
}

constexpr std::array<std::string_view, 1> kNeeded{members::kFileReference};

}  // namespace

std::span<const std::string_view> HallucinationDetector::members_needed() const {
  return kNeeded;
}

std::string_view HallucinationDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> HallucinationDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  std::vector<core::DetectedIssue> issues;
  for (const auto& observation : observations) {
    const auto reference = observation.get_string(members::kFileReference);
    // Only observations that carry a reference which fails to resolve reach make_issue.
    if (!reference || resolves(root_, *reference)) continue;
    issues.push_back(make_issue(
        agent_id,
        Finding{
            .category =
                core::category::Hallucination{std::string(*reference), std::string(kFileKind)},
            .severity = core::Severity::Warning,
            .confidence = 1.0,
            .description = fmt::format("Agent referenced non-existent file: {}", *reference),
            .details = fmt::format("File '{}' not found", *reference),
        },
        kStrategies));
  }
  return issues;
}

}  // namespace brask::detectors
