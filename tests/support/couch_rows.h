// What the round-trip tests compare of a CouchDB-compatible server: the
// rows of `_all_docs`, and requests that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "util/error.h"

namespace dravik::test {

/// Fails the test unless `r` was answered with a status below 300.
inline void must(const Result<http::Response>& r, const std::string& what) {
  ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
  ASSERT_LT(r->status, 300) << what << ": " << r->body;
}

/// The rows without their `_conflicts` lists: a backup holds the revisions
/// the feed listed, which may leave losing revisions out.
inline nlohmann::json without_conflicts(nlohmann::json rows) {
  for (auto& row : rows) row["doc"].erase("_conflicts");
  return rows;
}

/// Rows compared one by one, naming the first that differs (a whole listing
/// may hold a megabyte document).
inline void expect_same_rows(const nlohmann::json& actual, const nlohmann::json& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << actual.dump().substr(0, 600) << "\nexpected\n"
                                            << expected.dump().substr(0, 600);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] == expected[i]) continue;
    ADD_FAILURE() << "row " << i << " differs: " << actual[i].dump().substr(0, 300) << "\nexpected "
                  << expected[i].dump().substr(0, 300);
    return;
  }
}

}  // namespace dravik::test
