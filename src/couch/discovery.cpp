/*
 * Fetches the names of a cluster's databases with a GET and turns the JSON answer into strings, in
 * the order received. A transport failure or a status of 400 and above goes through
 * map_request_error, while a body that does not parse as an array of strings gives an invalid-data
 * error with simdjson's message.
 */
#include "couch/discovery.h"

#include <simdjson.h>

#include "log/log.h"

namespace dravik {
namespace {

Result<std::vector<std::string>> parse_database_list(const std::string& body) {
  simdjson::dom::parser parser;
  // Bodies from the HTTP client carry simdjson's padding already; others
  // are copied into a padded buffer by the parser.
  const bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
  // root, array and name refer to memory held by parser, so parser has to outlive them, and each
  // name is copied into a std::string before the function returns.
  simdjson::dom::element root;
  if (auto error = parser.parse(body.data(), body.size(), !padded).get(root)) {
    return Error::invalid_data(simdjson::error_message(error));
  }
  simdjson::dom::array array;
  if (auto error = root.get_array().get(array)) return Error::invalid_data(simdjson::error_message(error));
  std::vector<std::string> names;
  names.reserve(array.size());
  for (simdjson::dom::element item : array) {
    std::string_view name;
    if (auto error = item.get_string().get(name)) return Error::invalid_data(simdjson::error_message(error));
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> get_database_list(const RequestConfig& request_config) {
  DLOG_TRACE("workers", "getting database list from '/_all_dbs' endpoint",
             log::f("cluster_name", request_config.cluster_name));
  const std::string url = trim_trailing_slashes(request_config.url) + "/_all_dbs";
  Result<http::Response> response = co_await request_config.client->async_send(http::Request::get(url));
  if (!response) co_return map_request_error(response.error());
  if (response->status >= 400) {
    co_return map_request_error(http::status_error(response->status, url));
  }
  co_return parse_database_list(response->body);
}

}  // namespace dravik
