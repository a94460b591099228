/*
 * Walks one level of the state root and deletes a directory with all its contents once its name,
 * kind and age have passed in turn.
 */
#include "task/run_log_retention.h"

#include "util/uuid.h"

namespace dravik {

std::size_t prune_run_logs(const std::filesystem::path& state_root, std::chrono::seconds max_age,
                           std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(state_root, ec);
  if (ec) return 0;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const auto id = Uuid::parse(name);
    // The round trip keeps any name that parses but is spelled differently from to_string().
    if (!id || id->to_string() != name) continue;
    std::error_code entry_ec;
    // is_directory follows links, so a link to a directory needs the second test.
    if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec)) continue;
    const auto changed = entry.last_write_time(entry_ec);
    if (entry_ec || now - changed <= max_age) continue;
    if (fs::remove_all(entry.path(), entry_ec) != static_cast<std::uintmax_t>(-1) && !entry_ec) ++removed;
  }
  return removed;
}

}  // namespace dravik
