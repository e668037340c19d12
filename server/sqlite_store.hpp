// The store in one SQLite file: the default, which needs nothing set up.
#pragma once

#include <memory>
#include <string>

#include "store.hpp"

namespace quorvel::board {

class SqliteStore final : public Store {
 public:
  // Opens or creates the database at `path`, migrating an older schema in
  // place; a new one gets the welcome post. Refuses, by throwing, a file
  // that it may not write or that is damaged.
  SqliteStore(const std::string& path, int readers);
  ~SqliteStore() override;

  std::string description() const override;
  Summary summary() override;
  long long version() const override;
  void search(std::string text, int how_many, SearchBound bound,
              std::function<void(SearchResult)> done) override;
  void add(Post post, std::function<void(long long)> done) override;
  void stop() override;

 private:
  struct State;
  std::string path_;
  std::unique_ptr<State> state_;  // behind a pointer, so this header needs no SQLite
};

}  // namespace quorvel::board
