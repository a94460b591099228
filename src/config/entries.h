// Internal to the config module: the readers of one entry of each section,
// from the generic value of a named-list item. Fields are visited in byte
// order of their keys, so of several bad fields the first in that order is
// reported; unknown keys are skipped. Failures throw ReadError.
#pragma once

#include <string>

#include "config/config.h"
#include "config/yaml_reader.h"

namespace dravik::config_detail {

Job read_job(const Value& v, const std::string& path);
JobSelectorRef read_job_selector_ref(const Value& v, const std::string& path);
Cluster read_cluster(const Value& v, const std::string& path);
Selector read_selector(const Value& v, const std::string& path);
Target read_target(const Value& v, const std::string& path);
OptionProfile read_option_profile(const Value& v, const std::string& path);
Predictor read_predictor(const Value& v, const std::string& path);
Macros read_macros(const Value& v, const std::string& path);
Scheduler read_scheduler(const Value& v, const std::string& path);
Logger read_logger(const Value& v, const std::string& path);
Tracing read_tracing(const Value& v, const std::string& path);
Compression read_compression(const Value& v, const std::string& path);
LogLevel read_log_level(const Value& v, const std::string& path);

}  // namespace dravik::config_detail
