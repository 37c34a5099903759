# Writes a C++ source holding the dashboard assets as byte arrays.
# Inputs: ASSET_DIR (folder with index.html, style.css, app.js, openapi.json and the page's modules
# in js/), CHART_JS (the charting library, served as js/vendor-chart.js) and OUTPUT (the .cpp to
# write).
set(body "// Generated from src/brask/server/assets at build time; do not edit.\n")
string(APPEND body "#include \"brask/server/assets.h\"\n\nnamespace brask::server::assets {\nnamespace {\n")

# Appends the bytes of `file` as the array k_<symbol> and its size as k_<symbol>_size.
function(embed symbol file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char k_${symbol}[] = {${bytes} 0};\n")
  string(APPEND body "constexpr std::size_t k_${symbol}_size = ${size};\n")
  set(body "${body}" PARENT_SCOPE)
endfunction()

foreach(pair "index_html;index.html" "style_css;style.css" "app_js;app.js" "openapi_json;openapi.json")
  list(GET pair 0 symbol)
  list(GET pair 1 file)
  embed(${symbol} "${ASSET_DIR}/${file}")
endforeach()

file(GLOB modules "${ASSET_DIR}/js/*.js")
list(SORT modules)
set(table "")
foreach(module IN LISTS modules)
  get_filename_component(name "${module}" NAME)
  string(MAKE_C_IDENTIFIER "js_${name}" symbol)
  embed(${symbol} "${module}")
  string(APPEND table "    {\"${name}\", {k_${symbol}, k_${symbol}_size}},\n")
endforeach()
if(CHART_JS)
  embed(js_vendor_chart_js "${CHART_JS}")
  string(APPEND table "    {\"vendor-chart.js\", {k_js_vendor_chart_js, k_js_vendor_chart_js_size}},\n")
endif()
string(APPEND body "constexpr Script k_scripts[] = {\n${table}};\n")
string(APPEND body "}  // namespace\n\n")
string(APPEND body "std::string_view index_html() { return {k_index_html, k_index_html_size}; }\n")
string(APPEND body "std::string_view style_css() { return {k_style_css, k_style_css_size}; }\n")
string(APPEND body "std::string_view app_js() { return {k_app_js, k_app_js_size}; }\n")
string(APPEND body
       "std::string_view openapi_json() { return {k_openapi_json, k_openapi_json_size}; }\n")
string(APPEND body "std::span<const Script> scripts() { return k_scripts; }\n")
string(APPEND body "\n}  // namespace brask::server::assets\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
