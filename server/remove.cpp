#include "remove.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "pg_store.hpp"
#include "protocol.hpp"
#include "sqlite_store.hpp"
#include "store.hpp"

namespace quorvel::board {

int remove_posts(const Removal& removal) {
  std::vector<Removed> removed;
  try {
    removed =
        names_postgres(removal.db) ? remove_from_postgres(removal) : remove_from_sqlite(removal);
  } catch (const std::exception& failure) {
    std::cerr << "quorvel-board: nothing removed: " << failure.what() << "\n";
    return 1;
  }
  std::sort(removed.begin(), removed.end(),
            [](const Removed& a, const Removed& b) { return a.id < b.id; });
  // A name is shown as the board shows it, so that none can write on the
  // operator's terminal.
  for (const Removed& post : removed) {
    std::cout << "Removed post #" << post.id << " under \"" << on_one_line(post.name) << "\".\n";
  }
  bool all_there = true;
  if (removal.by_name) {
    all_there = !removed.empty();
    if (!all_there) {
      std::cout << "No post under \"" << on_one_line(removal.name) << "\" on the board.\n";
    }
  }
  for (const long long id : removal.ids) {
    if (std::none_of(removed.begin(), removed.end(),
                     [id](const Removed& post) { return post.id == id; })) {
      std::cout << "No post #" << id << " on the board.\n";
      all_there = false;
    }
  }
  return all_there ? 0 : 1;
}

}  // namespace quorvel::board
