// The changes batcher: reads one database's `_changes` feed from the start
// (or, for an incremental layer, from where its base ended)
// in pages sized by the batch-size predictor, keeps the live documents, cuts
// them into batches for the workers (data and design documents apart, each
// sent once it reaches the page limit, the rest at the end) and records every
// page in a local changes log. It reports its start and, at the end, how many
// batches it sent and whether the feed was read to its end, through the router.
//
// One batcher per database of a run, on its own coroutine; it owns its state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "couch/request.h"
#include "pipeline/changes_page.h"
#include "pipeline/messages.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

namespace dravik {

struct BatcherInputs {
  std::string database_name;
  Uuid task_uuid;
  RequestConfig request;
  std::shared_ptr<const Predictor> predictor;
  Sender<RouterMessage> router;
  Sender<Batch> batches;
  Receiver<StopSignal> stop;
  std::filesystem::path state_root = "/var/lib/dravik";
  /// Awaited once, before the database's first batch is sent: marks the
  /// database's backup as unfinished at the destination. On failure no batch
  /// is sent and the reading ends, not complete; the hook has reported the
  /// failure itself. Empty: nothing to do.
  std::function<boost::asio::awaitable<Status>()> before_first_batch;
  /// The mark is started with the first page's request instead of after the
  /// feed's first rows, so that its write is not waited for in turn. Costs a
  /// mark even where no batch follows: for layers, whose databases have
  /// changed since their base. The reading still ends only after the mark.
  bool mark_while_reading = false;
  /// Stamps each batch's creation.
  std::shared_ptr<Clock> clock = system_clock();
  /// Where the feed is read from: 0, or the sequence an incremental layer's
  /// base read to.
  SequenceValue since{};
  /// The deletions the feed shows are sent as batches of their own
  /// (DocType::Deleted), for an incremental layer.
  bool record_deletions = false;
  /// The data documents left at the feed's end go in up to this many
  /// batches of at least kMinSplitDocuments each, so that the run's workers
  /// fetch them side by side: an incremental layer's few changes are often
  /// all in that last batch. 1: one batch, as for a full backup.
  std::uint32_t split_the_rest = 1;
};

/// The fewest documents of a batch split off the rest at the feed's end.
inline constexpr std::size_t kMinSplitDocuments = 128;

/// <state root>/<task uuid>/<encoded database>/changes_log.yaml
std::filesystem::path changes_log_yaml_path(const std::filesystem::path& state_root, const Uuid& task_uuid,
                                            const std::string& encoded_database);

/// Reads the feed to its end, an error or a stop request; always sends
/// BatcherFinished last.
boost::asio::awaitable<void> run_changes(BatcherInputs inputs);

}  // namespace dravik
