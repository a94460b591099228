// Database selection: which databases of the job's cluster a run backs up.
//
// The job's db selectors run over the cluster's list in the job's order as
// include and exclude steps. A selector's patterns are templates
// ("db_selector/<selector>/<i>"), rendered for each candidate with the job,
// its cluster, its target (under "targets") and the database, then searched
// in the name as RE2 regular expressions (unanchored, case-sensitive unless
// the pattern says otherwise).
//
// Pure functions over their arguments; safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "couch/request.h"
#include "template/engine.h"
#include "util/error.h"

namespace re2 {
class RE2;
}

namespace dravik {

/// The selection context for `job`: "job", "cluster" and "targets" (null
/// when the job's target is not configured).
nlohmann::json selection_context(const JobEntries& job);

/// Whether any pattern of the selector matches `database_name`; patterns are
/// tried in order and the first match ends the search. Fails when a pattern
/// does not render or is not a valid expression ("regex: ...").
/// `compiled`, when given, keeps each distinct rendered pattern compiled
/// across calls (a selection over many databases renders the same text for
/// most of them).
using CompiledPatterns = std::unordered_map<std::string, std::unique_ptr<const re2::RE2>>;
Result<bool> db_matches_selector(const std::string& database_name, const std::string& selector_name,
                                 const std::vector<std::string>& patterns, const nlohmann::json& context,
                                 const TemplateEngine& engine, CompiledPatterns* compiled = nullptr);

/// Applies the job's db selectors to `all_databases`. Include steps append
/// the matching databases in the cluster's order, exclude steps filter the
/// selection made so far. A database is selected at most once, at its first
/// position: two batchers of one run must never back up the same database.
/// Any error ends the selection (nothing partial is returned).
Result<std::vector<std::string>> list_databases_for_backup(const Config& config, const JobEntries& job,
                                                           const std::vector<std::string>& all_databases,
                                                           const TemplateEngine& engine);

/// Both steps with the run's events: fetches the list, logs its size,
/// selects, and logs the outcome (an empty selection is a warning, not an
/// error).
boost::asio::awaitable<Result<std::vector<std::string>>> discover_databases(const Config& config,
                                                                            const JobEntries& job,
                                                                            const RequestConfig& request_config,
                                                                            const TemplateEngine& engine);

}  // namespace dravik
