/*
 * Narrows a cluster's database list to the names one job run backs up. discover_databases fetches
 * the list and hands it to list_databases_for_backup, which walks the job's selectors in order and
 * asks db_matches_selector about one name at a time. The template context is built once per
 * selection, and its steps share one map of compiled patterns. The first error ends the work and
 * travels up as a Result.
 */
#include "task/selection.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "couch/discovery.h"
#include "log/log.h"

namespace dravik {
namespace {

// Nothing is evicted at this limit: with 64 entries stored, a further new text is compiled for its
// one match and dropped.
constexpr std::size_t kMaxCompiledPatterns = 64;

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Both `job.job` and `job.cluster` must be non-null; only the target may be absent. Each "name" is
// set after to_value, so it replaces any key of that name there.
nlohmann::json selection_context(const JobEntries& job) {
  nlohmann::json job_value = to_value(*job.job);
  job_value["name"] = job.name;
  nlohmann::json cluster_value = to_value(*job.cluster);
  cluster_value["name"] = job.job->cluster;
  nlohmann::json target_value = nullptr;
  if (job.target != nullptr) {
    target_value = to_value(*job.target);
    target_value["name"] = job.job->target;
  }
  return nlohmann::json{{"job", std::move(job_value)},
                        {"cluster", std::move(cluster_value)},
                        {"targets", std::move(target_value)}};
}

Result<bool> db_matches_selector(const std::string& database_name, const std::string& selector_name,
                                 const std::vector<std::string>& patterns, const nlohmann::json& context,
                                 const TemplateEngine& engine, CompiledPatterns* compiled) {
  const nlohmann::json overlay{{"database", {{"name", database_name}}}};
  RE2::Options options;
  // An invalid pattern is reported through the returned error below, so RE2 need not log it as
  // well.
  options.set_log_errors(false);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string template_name = fmt::format("db_selector/{}/{}", selector_name, i);
    // Rendered for every database, as the text may depend on it; compiled
    // once per distinct text.
    Result<std::string> pattern = engine.render_layered(template_name, context, overlay);
    if (!pattern) {
      return Error(pattern.error().kind(),
                   fmt::format("failed to render template '{}': {}", template_name,
                               format_template_error(pattern.error())),
                   pattern.error());
    }
    // `re` points at a cached expression or at the one `own` holds. Moving `own` into the map
    // hands over the pointer, not the RE2 object, so `re` stays valid for the match below.
    std::unique_ptr<const RE2> own;
    const RE2* re = nullptr;
    if (compiled != nullptr) {
      if (auto it = compiled->find(*pattern); it != compiled->end()) re = it->second.get();
    }
    if (re == nullptr) {
      own = std::make_unique<const RE2>(*pattern, options);
      if (!own->ok()) return Error::invalid_input(fmt::format("regex: {}", own->error()));
      re = own.get();
      // Bounded: a pattern naming the database renders a new text for each.
      if (compiled != nullptr && compiled->size() < kMaxCompiledPatterns) {
        compiled->emplace(std::move(*pattern), std::move(own));
      }
    }
    if (RE2::PartialMatch(database_name, *re)) return true;
  }
  // An empty pattern list ends here too, so such a selector includes nothing and excludes nothing.
  return false;
}

Result<std::vector<std::string>> list_databases_for_backup(const Config& config, const JobEntries& job,
                                                           const std::vector<std::string>& all_databases,
                                                           const TemplateEngine& engine) {
  const nlohmann::json context = selection_context(job);

  std::vector<std::string> selection;
  std::unordered_set<std::string> selected;
  CompiledPatterns compiled;
  // Order decides the result. With databases a and b, including both, excluding a, then including
  // a again gives b, a.
  for (const auto& [key, ref] : job.job->db_selector) {
    const Selector* selector = config.db_selectors.get(key);
    if (selector == nullptr) {
      return Error::internal(fmt::format("db selector '{}' validated at config processing", key));
    }
    if (ref.operation != "include" && ref.operation != "exclude") {
      return Error::internal(fmt::format("db selector operation of '{}' validated at config processing", key));
    }
    if (ref.operation == "exclude") {
      std::vector<std::string> kept;
      kept.reserve(selection.size());
      // Kept names are moved out, so `selection` holds spent strings until it is replaced after
      // the loop.
      for (auto& name : selection) {
        auto matched = db_matches_selector(name, key, selector->regex, context, engine, &compiled);
        if (!matched) return matched.error();
        if (!*matched) {
          kept.push_back(std::move(name));
        } else {
          // Forgetting the name lets a later include step add it again.
          selected.erase(name);
        }
      }
      selection = std::move(kept);
    } else {
      for (const auto& name : all_databases) {
        // Also skips the rendering and matching for names already chosen, and drops repeats within
        // the list itself.
        if (selected.contains(name)) continue;
        auto matched = db_matches_selector(name, key, selector->regex, context, engine, &compiled);
        if (!matched) return matched.error();
        if (*matched) {
          selection.push_back(name);
          selected.insert(name);
        }
      }
    }
    // Shows the running selection after this step, not just what this selector matched.
    DLOG_DEBUG("app", fmt::format("selected databases = {}", join(selection)), log::f("selector_name", key));
  }
  return selection;
}

// The parameters are references read after the coroutine resumes, so the caller must keep them
// alive until it completes.
boost::asio::awaitable<Result<std::vector<std::string>>> discover_databases(const Config& config,
                                                                            const JobEntries& job,
                                                                            const RequestConfig& request_config,
                                                                            const TemplateEngine& engine) {
  const std::string& job_name = job.name;
  auto all = co_await get_database_list(request_config);
  if (!all) co_return all.error();
  DLOG_INFO("workers", fmt::format("on cluster present {} databases", all->size()), log::f("job_name", job_name));
  auto selection = list_databases_for_backup(config, job, *all, engine);
  if (!selection) co_return selection.error();
  if (selection->empty()) {
    DLOG_WARN("workers", "no databases selected for job", log::f("job_name", job_name));
  } else {
    DLOG_INFO("workers", fmt::format("selected for backup {} databases", selection->size()),
              log::f("job_name", job_name));
  }
  co_return selection;
}

}  // namespace dravik
