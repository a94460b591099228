// Incremental chains from the run's side: for each database of a job with
// incremental backups, whether this run continues the job's chain (reading
// the feed from where its newest complete layer ended) or starts a new one
// with a full backup, and why; where the layer goes; and what the chain
// record will say once the layer is complete.
//
// The decision reads the chain record, the summary of the layer it names
// and the database's information: three small reads, none of them a listing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "couch/request.h"
#include "format/backup_summary.h"
#include "pipeline/changes_page.h"
#include "target/object_store.h"
#include "template/engine.h"
#include "util/time.h"
#include "util/uuid.h"

namespace dravik {

/// What a layer's summary and the chain record get once the layer is done.
struct LayerWrite {
  /// `last_seq` is filled from the batcher's finish report.
  LayerInfo info;
  /// Written at `record_key` once the layer's summary is stored complete;
  /// `head` and `head_last_seq` are then this layer's.
  ChainRecord record;
  std::string record_key;
};

struct LayerDecision {
  LayerWrite write;
  /// Where the feed starts.
  SequenceValue since;
  /// The layer's folder segment (layer_folder_segment).
  std::string segment;
  /// Why the layer is a full backup; nullopt for an incremental one.
  std::optional<std::string> full_reason;
  /// Incremental, and the database's sequence is still the one its base
  /// read to: the run has nothing to read or write for it. Such a decision
  /// says only that: `write`, `since` and `segment` stay empty.
  bool unchanged = false;
};

struct ChainContext {
  /// The run's destination (the chain record and the base's summary are read there).
  const ObjectStoreClient* destination = nullptr;
  /// The target's base per database, as every run of the job renders it.
  TargetBaseResolver base_resolver;
  /// The target's root URL (target_url_of), for a base that renders to the root.
  std::string target_url;
  /// The job's CouchDB client.
  const RequestConfig* request = nullptr;
  std::string job_name;
  std::uint64_t full_every_secs = 0;
  Timestamp run_started{};
  Uuid task{};
};

/// Decides `database`'s layer. Never fails: whatever cannot be read or does
/// not fit makes the layer a full backup, with the reason.
boost::asio::awaitable<LayerDecision> plan_layer(const ChainContext& context, const std::string& database);

/// A resolver that puts each database's objects into its layer's folder:
/// "<base>/<segment>/<encoded name>/...". A database without a segment, or
/// with an empty one (unchanged), keeps its base.
TargetBaseResolver layered_resolver(TargetBaseResolver base, std::string target_url,
                                    std::shared_ptr<const std::unordered_map<std::string, std::string>> segments);

/// The leading decimal number of a sequence ("57" of "57-g1AAAA", 57 of 57),
/// nullopt when it has none.
std::optional<std::uint64_t> sequence_number(std::string_view sequence);

}  // namespace dravik
