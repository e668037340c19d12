#include "store.hpp"

#include "pg_store.hpp"
#include "sqlite_store.hpp"

namespace quorvel::board {

bool names_postgres(const std::string& db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::unique_ptr<Store> open_store(const std::string& db, int readers) {
  if (names_postgres(db)) {
    return std::make_unique<PgStore>(db, readers);
  }
  return std::make_unique<SqliteStore>(db, readers);
}

}  // namespace quorvel::board
