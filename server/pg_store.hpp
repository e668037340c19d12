// The store in a PostgreSQL database, which several boards can share.
#pragma once

#include <memory>
#include <string>

#include "store.hpp"

namespace quorvel::board {

class PgStore final : public Store {
 public:
  // Connects to the database that the libpq URI `uri` names, creating or
  // migrating the board's schema in it; a new board gets the welcome post.
  // Throws, with libpq's reason, when it cannot reach the database.
  PgStore(const std::string& uri, int readers);
  ~PgStore() override;

  std::string description() const override;
  Summary summary() override;
  long long version() const override;
  void search(std::string text, int how_many, SearchBound bound,
              std::function<void(SearchResult)> done) override;
  void add(Post post, std::function<void(long long)> done) override;
  void stop() override;

 private:
  struct State;
  std::unique_ptr<State> state_;  // behind a pointer, so this header needs no libpq
};

}  // namespace quorvel::board
