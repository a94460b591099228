// Fuzzes the template compiler with arbitrary template texts, and renders the
// ones that compile over a small fixed context with the program's functions
// and filters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "no_wait_clock.h"
#include "template/engine.h"

namespace {

const nlohmann::json& fixed_context() {
  static const nlohmann::json context = {
      {"job", {{"name", "nightly"}, {"concurrency", 2}, {"enabled", true}, {"secret", nullptr}}},
      {"cluster", {{"name", "main"}, {"url", "https://couch.example:5984/"}}},
      {"target", {{"name", "s3"}, {"target_type", "s3"}, {"value", "s3://bucket/prefix"}}},
      {"database", {{"name", "orders/2026"}}},
      {"list", {1, 2.5, "three", nullptr, {{"k", "v"}}}},
      {"epoch", 1767225600},
  };
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto builder = dravik::TemplateEngineBuilder::from_macros({}, dravik::fuzz::no_wait_clock());
  if (!builder) return 0;
  if (!builder->add_raw_template("fuzz", text)) return 0;
  const dravik::SharedTemplateEngine engine = std::move(*builder).build();
  (void)engine->render("fuzz", fixed_context());
  return 0;
}
