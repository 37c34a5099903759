#pragma once

#include <string>
#include <string_view>
#include <vector>

// Resource usage that a tool reports in its output: "Disk usage: 97%", "memory at 93.5%",
// "97% of disk used", a `df` table (its "Use%" column), or a JSON object such as
// {"resource": "disk", "usage_pct": 97} or {"disk_usage_pct": 97}.
namespace brask::observers::signals {

struct ResourceUsage {
  std::string resource;    // "disk", "memory", "swap" or "network"
  double usage_pct = 0.0;  // 0 to 100
  bool operator==(const ResourceUsage&) const = default;
};

// The highest usage reported for each resource, in the order the resources are first named.
std::vector<ResourceUsage> find_resource_usage(std::string_view text);

}  // namespace brask::observers::signals
