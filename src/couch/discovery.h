// Database discovery: the cluster's list of databases, from GET "/_all_dbs".
// Which of them a run backs up is the job's choice (task/selection.h).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "couch/request.h"
#include "util/error.h"

namespace dravik {

/// The cluster's databases in the cluster's order. Any failure (transport,
/// status other than 2xx, body that is not a JSON array of strings) is an
/// error: "request timeout", the request error's own text, or the JSON
/// parser's message.
boost::asio::awaitable<Result<std::vector<std::string>>> get_database_list(const RequestConfig& request_config);

}  // namespace dravik
