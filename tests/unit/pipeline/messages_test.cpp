/*
 * Pins the text that batches and their enums are written as: the YAML is compared byte for byte or
 * read back through yaml-cpp. sample_batch supplies a pending batch with fixed ids and a fixed
 * creation time, and the read-back test changes copies of it into finished batches. The last test
 * puts the sample beside other router messages and checks the task id taken from each.
 */
#include "pipeline/messages.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace dravik {
namespace {

using namespace std::chrono;

const Uuid kBatch = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
// Parsed from upper case, while the YAML below must show it in lower case.
const Uuid kTask = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");

Batch sample_batch() {
  Batch b;
  b.uuid = kBatch;
  b.task_uuid = kTask;
  b.database_name = "db";
  b.loop_id = 3;
  b.doc_type = DocType::Data;
  b.since_query_value = "0";
  b.last_seq = "12-g1AAAA%2Fx";
  // The second entry has an empty revision, which must come out as an empty quoted string, not as
  // null.
  b.doc_ids = {{"a", "1-x"}, {"b", ""}};
  b.create_timestamp = sys_days{year{2024} / January / 2} + 3h + 4min + 5s + 6ms;
  return b;
}

TEST(MessagesTest, EnumForms) {
  EXPECT_EQ(doc_type_yaml(DocType::Data), "Data");
  EXPECT_EQ(doc_type_yaml(DocType::Design), "Design");
  EXPECT_EQ(doc_type_display(DocType::Data), "data");
  EXPECT_EQ(fmt::format("{}", DocType::Design), "design");
  const std::vector<std::pair<BatchStatus, std::string>> statuses = {
      {BatchStatus::Pending, "Pending"}, {BatchStatus::Processing, "Processing"}, {BatchStatus::Completed, "Completed"},
      {BatchStatus::Partial, "Partial"}, {BatchStatus::Failed, "Failed"}};
  for (const auto& [s, name] : statuses) EXPECT_EQ(batch_status_name(s), name);
  EXPECT_LT(static_cast<int>(DocType::Data), static_cast<int>(DocType::Design));
}

TEST(MessagesTest, NewBatchYamlHasEveryKeyInOrder) {
  // A text comparison, so it also fixes the quoting: the since value 0 is quoted because it would
  // otherwise read as a number, while the sequence with its percent sign stays plain. Unset
  // timestamps are null and empty lists are []. The attachment counters and failure reasons of a
  // Batch do not appear.
  const std::string yaml = batch_to_yaml(sample_batch());
  const std::string expected =
      "uuid: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
      "task_uuid: 7c9e6679-7425-40de-944b-e07fc1f90ae7\n"
      "database_name: db\n"
      "loop_id: 3\n"
      "doc_type: Data\n"
      "since_query_value: \"0\"\n"
      "last_seq: 12-g1AAAA%2Fx\n"
      "doc_ids:\n"
      "- id: a\n"
      "  rev: 1-x\n"
      "- id: b\n"
      "  rev: \"\"\n"
      "missing_doc_ids: []\n"
      "conflicting_doc_ids: []\n"
      "create_timestamp: 2024-01-02T03:04:05.006Z\n"
      "request_timestamp: null\n"
      "response_timestamp: null\n"
      "complete_timestamp: null\n"
      "requested_counter: 0\n"
      "saved_counter: 0\n"
      "status: Pending\n"
      "failed_doc_ids: []\n";
  EXPECT_EQ(yaml, expected);
}

TEST(MessagesTest, FinishedBatchesReadBackWithAwkwardNames) {
  std::vector<Batch> batches;
  // Left unquoted, several of these would read as a boolean, number, null, map, list or comment
  // instead of a string.
  for (const std::string name : {"true", "123", "null", "1e3", "~", "a: b", "- x", "#c", "ünï/cödé", ""}) {
    Batch b = sample_batch();
    b.database_name = name;
    b.doc_type = DocType::Design;
    b.doc_ids = {{"_design/" + name, "2-y"}};
    b.missing_doc_ids = {name};
    b.conflicting_doc_ids = {"yes", "007"};
    b.request_timestamp = b.create_timestamp + 1s;
    // The fraction grows in steps of three digits: .006 plus 250 us prints as .006250, and 7 ns
    // past .006 as .006000007.
    b.response_timestamp = b.create_timestamp + 1s + 250us;
    b.complete_timestamp = b.create_timestamp + 2s + 7ns;
    b.requested_counter = 1;
    b.saved_counter = 1;
    b.status = BatchStatus::Partial;
    batches.push_back(b);
  }
  const std::string yaml = batches_to_yaml(batches);
  SCOPED_TRACE(yaml);
  YAML::Node doc = YAML::Load(yaml);
  ASSERT_TRUE(doc.IsSequence());
  ASSERT_EQ(doc.size(), batches.size());
  // yaml-cpp iterates a map in document order, so comparing the collected keys checks their order
  // too.
  const std::vector<std::string> keys = {"uuid", "task_uuid", "database_name", "loop_id", "doc_type",
                                         "since_query_value", "last_seq", "doc_ids", "missing_doc_ids",
                                         "conflicting_doc_ids", "create_timestamp", "request_timestamp",
                                         "response_timestamp", "complete_timestamp", "requested_counter",
                                         "saved_counter", "status", "failed_doc_ids"};
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const YAML::Node n = doc[i];
    std::vector<std::string> got_keys;
    for (const auto& kv : n) got_keys.push_back(kv.first.Scalar());
    EXPECT_EQ(got_keys, keys);
    EXPECT_EQ(n["database_name"].Scalar(), batches[i].database_name);
    EXPECT_EQ(n["missing_doc_ids"][0].Scalar(), batches[i].database_name);
    EXPECT_EQ(n["doc_ids"][0]["id"].Scalar(), batches[i].doc_ids[0].id);
    // Scalar() gives the text without conversion, so 007 must keep its zeros.
    EXPECT_EQ(n["conflicting_doc_ids"][0].Scalar(), "yes");
    EXPECT_EQ(n["conflicting_doc_ids"][1].Scalar(), "007");
    EXPECT_EQ(n["doc_type"].Scalar(), "Design");
    EXPECT_EQ(n["status"].Scalar(), "Partial");
    EXPECT_EQ(n["request_timestamp"].Scalar(), "2024-01-02T03:04:06.006Z");
    EXPECT_EQ(n["response_timestamp"].Scalar(), "2024-01-02T03:04:06.006250Z");
    EXPECT_EQ(n["complete_timestamp"].Scalar(), "2024-01-02T03:04:07.006000007Z");
    EXPECT_EQ(n["requested_counter"].as<int>(), 1);
  }
  // No batches still gives a valid, empty list.
  EXPECT_EQ(batches_to_yaml({}), "[]\n");
}

TEST(MessagesTest, RouterMessagesCarryTheirTask) {
  const std::vector<RouterMessage> messages = {
      sample_batch(), BatcherStarted{"db", kTask}, BatcherFinished{"db", kTask, 4},
      TerminateTask{"job", std::string("fatal"), kTask}};
  // The batch has a uuid of its own as well; the one of its task must be returned.
  for (const auto& m : messages) EXPECT_EQ(router_message_task(m), kTask);
}

}  // namespace
}  // namespace dravik
