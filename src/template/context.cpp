#include "template/engine.h"

namespace dravik {

nlohmann::json prepare_template_context(const std::string& job_name, const Config& config) {
  nlohmann::json context = nlohmann::json::object();
  const Job* job = config.jobs.get(job_name);
  const Cluster* cluster = job != nullptr ? config.clusters.get(job->cluster) : nullptr;
  const Target* target = job != nullptr ? config.targets.get(job->target) : nullptr;
  context["job"] = job != nullptr ? to_value(*job) : nlohmann::json();
  context["cluster"] = cluster != nullptr ? to_value(*cluster) : nlohmann::json();
  context["target"] = target != nullptr ? to_value(*target) : nlohmann::json();
  return context;
}

}  // namespace dravik
