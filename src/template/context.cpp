/*
 * Gathers a job, its cluster and its target as JSON variables for the templates of a run.
 */
#include "template/engine.h"

namespace dravik {

nlohmann::json prepare_template_context(const JobEntries& job) {
  nlohmann::json context = nlohmann::json::object();
  context["job"] = to_value(*job.job);
  context["cluster"] = to_value(*job.cluster);
  context["target"] = job.target != nullptr ? to_value(*job.target) : nlohmann::json();
  return context;
}

}  // namespace dravik
