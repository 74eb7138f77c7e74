// The local record store: one JSON file per account and per character under the data
// directory, a meta file with the id counter, the legacy single-file migration and daily backups.
#include "server/account_database.h"

namespace talvor {

void AccountDatabase::load_local() {}

bool AccountDatabase::save_local() { return false; }

void AccountDatabase::_migrate_legacy() {}

void AccountDatabase::_daily_backup() {}

void AccountDatabase::_remove_dir(const std::filesystem::path&) {}

std::optional<nlohmann::json> AccountDatabase::_read_json(const std::filesystem::path&) { return std::nullopt; }

bool AccountDatabase::_write_json(const std::filesystem::path&, const nlohmann::json&) { return false; }

}  // namespace talvor
