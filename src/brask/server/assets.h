#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The dashboard's page, style sheet and scripts, and the API's OpenAPI document, embedded into
// the program at build time.
namespace brask::server::assets {

// One of the page's modules under /js/: its file name and its text.
struct Script {
  std::string_view name;
  std::string_view body;
};

std::string_view index_html();
std::string_view style_css();
std::string_view app_js();
std::string_view openapi_json();
// Every module in src/brask/server/assets/js, by file name in ascending order.
std::span<const Script> scripts();

}  // namespace brask::server::assets
