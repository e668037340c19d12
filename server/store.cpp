#include "store.hpp"

#include "sqlite_store.hpp"

namespace quorvel::board {

std::unique_ptr<Store> open_store(const std::string& db, int readers) {
  return std::make_unique<SqliteStore>(db, readers);
}

}  // namespace quorvel::board
