#include "store.hpp"

#include "pg_store.hpp"
#include "sqlite_store.hpp"

namespace quorvel::board {

std::unique_ptr<Store> open_store(const std::string& db, int readers) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) {
    return std::make_unique<PgStore>(db, readers);
  }
  return std::make_unique<SqliteStore>(db, readers);
}

}  // namespace quorvel::board
