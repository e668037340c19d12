// The store's core, in process, over a backend that the test steers: what
// the core makes of each commit and of each way a call can end, and what
// its stop leaves behind. The backends themselves are tested through the
// running board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "backend.hpp"
#include "board_context.hpp"
#include "connection.hpp"
#include "disk_floor.hpp"
#include "metrics.hpp"
#include "post_rate_limiter.hpp"
#include "store.hpp"
#include "store_queues.hpp"

namespace quorvel::board {

// What a failed expectation shows of a summary: found by gtest beside it.
void PrintTo(const Summary& summary, std::ostream* out) {
  *out << summary.posts << " posts, newest";
  for (const std::string& name : summary.newest_names) {
    *out << " " << name;
  }
  *out << (summary.unreachable ? ", unreachable" : "");
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// How long the test waits for anything the store is to do on its threads,
// which takes a moment; past it, the store is taken not to do it.
constexpr auto store_bound = 20s;

// Waits, for store_bound at most, until `done` says so; false after it,
// with a failure that says `what` did not happen.
template <typename Done>
bool within_bound(Done done, const char* what) {
  const auto until = std::chrono::steady_clock::now() + store_bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << what << " did not happen within 20 s";
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What `future` holds once the store has set it. A store that never does
// cannot be waited for any longer: the run ends with a failure that says
// which answer did not come, rather than at the test runner's time-out.
template <typename T>
T answer_of(std::future<T> future, const char* what) {
  if (future.wait_for(store_bound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not come within 20 s";
    std::abort();
  }
  return future.get();
}

// Posts held in memory. Its commit answers what the test set, after the
// step the test set, if any; its search waits for its bound when told to.
class SteeredBackend final : public Backend {
 public:
  explicit SteeredBackend(KeptSummary& summary) : summary(summary) {}

  std::string description() const override { return "steered store"; }

  std::size_t posts_with_room(const std::vector<Post>& batch) override {
    return std::min(batch.size(), room.load());
  }

  Outcome<Committed> commit(const std::vector<Post>& batch) override {
    committed.push_back(batch);
    if (before_answer) {
      before_answer();
    }
    Outcome<Committed> answer = next;
    for (std::size_t i = 0; answer.done() && i < batch.size(); ++i) {
      answer->ids.push_back(++last_id);
    }
    return answer;
  }

  std::function<Outcome<Searched>(const SearchJob&)> reader() override {
    return [this](const SearchJob& job) -> Outcome<Searched> {
      ++searches_run;
      const StoreError stopped{StoreError::Kind::stopped, ""};
      if (job.text == "past its share") {
        return StoreError{StoreError::Kind::refused, ""};
      }
      if (job.text == "costly") {
        ++holding;
        for (int one = costly_to_end.load(); !release_costly && !job.bound.passed();
             one = costly_to_end.load()) {
          if (one > 0 && costly_to_end.compare_exchange_strong(one, one - 1)) {
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
        --holding;
        if (job.bound.passed()) {
          return stopped;
        }
      } else if (wait_for_bound) {
        searching.set_value();
        return within_bound([&job] { return job.bound.passed(); }, "the running search's give-up")
                   ? stopped
                   : StoreError{StoreError::Kind::failed, ""};
      }
      return Searched{};
    };
  }

  void stopping() override { stop_begun = true; }

  KeptSummary& summary;
  Outcome<Committed> next = Committed{};  // what the next commit answers, but for the ids
  std::function<void()> before_answer;    // runs in the commit, as another thread would
  long long last_id = 100;
  std::atomic<std::size_t> room{SIZE_MAX};  // how many posts of a batch there is room for
  std::vector<std::vector<Post>> committed;
  bool wait_for_bound = false;
  std::promise<void> searching;  // set once a waiting search has begun
  std::atomic<int> searches_run{0};
  std::atomic<bool> stop_begun{false};
  std::atomic<int> holding{0};        // searches for "costly" running, which last until let end
  std::atomic<int> costly_to_end{0};  // how many of them may end, one each
  std::atomic<bool> release_costly{false};  // all of them may
};

const Summary board_before{3, {"c", "b", "a"}, false};

// A store on a steered backend whose summary starts as board_before.
struct SteeredStore {
  explicit SteeredStore(int readers = 1)
      : store(
            [this](KeptSummary& summary) {
              summary.set(board_before);
              auto made = std::make_unique<SteeredBackend>(summary);
              backend = made.get();
              return made;
            },
            readers) {}

  Outcome<long long> post(const std::string& name) {
    std::promise<Outcome<long long>> result;
    store.add({name, "text"}, [&result](Outcome<long long> r) { result.set_value(std::move(r)); });
    return answer_of(result.get_future(), "the post's answer");
  }

  SteeredBackend* backend = nullptr;
  Store store;
};

// The count that a commit reads orders it against what another thread of
// the backend has read since: a summary already past the commit is left
// as it is, so that no name shows twice.
TEST(StoreCore, ACommitMovesTheSummaryOnOnlyWhenItIsNewer) {
  struct Case {
    const char* what;
    std::optional<long long> count;     // what the commit read, if anything
    std::optional<Summary> read_first;  // what another thread set meanwhile
    Summary after;
  };
  const Case cases[] = {
      {"counted by the core", std::nullopt, std::nullopt, {4, {"d", "c", "b", "a"}, false}},
      {"other boards committed", 9, std::nullopt, {9, {"d", "c", "b", "a"}, false}},
      {"already read, this post and all",
       4,
       Summary{4, {"d", "c", "b", "a"}, false},
       {4, {"d", "c", "b", "a"}, false}},
      {"read past it",
       4,
       Summary{6, {"f", "e", "d", "c", "b"}, false},
       {6, {"f", "e", "d", "c", "b"}, false}},
  };
  for (const Case& c : cases) {
    SteeredStore steered;
    steered.backend->next->posts = c.count;
    if (c.read_first) {
      steered.backend->before_answer = [&steered, &c] {
        steered.backend->summary.set(*c.read_first);
      };
    }
    const Outcome<long long> stored = steered.post("d");
    EXPECT_TRUE(stored.done()) << c.what;
    if (stored.done()) {
      EXPECT_EQ(stored.value(), 101) << c.what;
    }
    EXPECT_EQ(steered.store.summary(), c.after) << c.what;
  }
}

// A summary that a backend's own thread read (PostgreSQL's watcher) is set
// unless a commit overtook the read: set as it was read, it would take the
// commit back, and the index would count a post fewer until the next read.
TEST(StoreCore, ASummaryReadBeforeACommitDoesNotTakeItBack) {
  struct Case {
    const char* what;
    std::optional<Summary> committed_meanwhile;
    Summary read;
    bool set;
    Summary after;
  };
  const Summary kept{3, {"c", "b", "a"}, false};
  const Case cases[] = {
      {"a post removed, nothing committed",
       std::nullopt,
       {2, {"c", "a"}, false},
       true,
       {2, {"c", "a"}, false}},
      {"another board's post",
       std::nullopt,
       {4, {"x", "c", "b", "a"}, false},
       true,
       {4, {"x", "c", "b", "a"}, false}},
      {"overtaken by a commit",
       Summary{4, {"d", "c", "b", "a"}, false},
       kept,
       false,
       {4, {"d", "c", "b", "a"}, false}},
      {"read past the commit",
       Summary{4, {"d", "c", "b", "a"}, false},
       {5, {"x", "d", "c", "b", "a"}, false},
       true,
       {5, {"x", "d", "c", "b", "a"}, false}},
      {"the store back after it could not be reached", Summary{3, {}, true}, kept, true, kept},
  };
  for (const Case& c : cases) {
    KeptSummary summary;
    summary.set(kept);
    const long long read_at = summary.version();
    if (c.committed_meanwhile) {
      summary.set(*c.committed_meanwhile);
    }
    EXPECT_EQ(summary.set_read(c.read, read_at), c.set) << c.what;
    EXPECT_EQ(summary.get(), c.after) << c.what;
  }
}

// Every post of a batch that did not go in is told how it ended and why;
// only an unreachable store changes what the index says.
TEST(StoreCore, AFailedCommitTellsEveryPostAndOnlyUnreachableMarksTheIndex) {
  struct Case {
    StoreError::Kind kind;
    bool index_says_unreachable;
  };
  for (const Case c :
       {Case{StoreError::Kind::failed, false}, Case{StoreError::Kind::stopped, false},
        Case{StoreError::Kind::unreachable, true}}) {
    SteeredStore steered;
    steered.backend->next = StoreError{c.kind, "the disk said no"};
    const long long version = steered.store.version();
    const Outcome<long long> result = steered.post("d");
    EXPECT_EQ(result.kind(), c.kind);
    EXPECT_EQ(result.why(), "the disk said no");
    Summary expected = board_before;
    expected.unreachable = c.index_says_unreachable;
    EXPECT_EQ(steered.store.summary(), expected);
    EXPECT_EQ(steered.store.version() != version, c.index_says_unreachable);
  }
}

// The posts of a batch past the room that the backend has are refused
// before it commits, and the rest go in: the disk's floor is crossed by no
// batch.
TEST(StoreCore, PostsPastTheBackendsRoomAreRefusedBeforeTheCommit) {
  SteeredStore steered;
  SteeredBackend& backend = *steered.backend;
  // The first post's commit holds the writer until the others have
  // queued, so that they go as one batch.
  std::atomic<bool> queued{false};
  backend.before_answer = [&backend, &queued] {
    if (backend.committed.size() == 1) {
      within_bound([&queued] { return queued.load(); }, "the batch's queueing");
    }
  };
  std::vector<std::promise<Outcome<long long>>> results(4);
  const auto add = [&](std::size_t i, const char* name) {
    steered.store.add({name, "text"},
                      [&results, i](Outcome<long long> r) { results[i].set_value(std::move(r)); });
  };
  add(0, "first");
  within_bound([&backend] { return backend.committed.size() == 1; }, "the first commit");
  backend.room = 2;
  add(1, "a");
  add(2, "b");
  add(3, "c");
  queued = true;
  // Nothing for a post that was stored, the error's kind for one that was not.
  std::vector<std::optional<StoreError::Kind>> kinds;
  kinds.reserve(results.size());
  for (auto& result : results) {
    const auto answer = answer_of(result.get_future(), "a post's answer");
    kinds.push_back(answer.done() ? std::nullopt : std::optional(answer.kind()));
  }
  EXPECT_THAT(kinds,
              ElementsAre(std::nullopt, std::nullopt, std::nullopt, StoreError::Kind::refused));
  ASSERT_EQ(backend.committed.size(), 2U);
  ASSERT_EQ(backend.committed[1].size(), 2U);
  EXPECT_EQ(backend.committed[1][1].name, "b");
  EXPECT_EQ(steered.store.summary().posts, board_before.posts + 3);
}

// A search past its bound before a reader takes it up is answered without
// running; one running when the store stops is told to give up, the ones
// queued behind it are dropped unanswered, and the posts queued before the
// stop are committed.
TEST(StoreCore, StopGivesUpSearchesAndCommitsWhatIsQueued) {
  SteeredStore steered;
  std::promise<Outcome<Searched>> late;
  steered.store.search({"text", 10, {std::chrono::steady_clock::now() - 1s, nullptr, nullptr}},
                       [&late](Outcome<Searched> r) { late.set_value(std::move(r)); });
  EXPECT_EQ(answer_of(late.get_future(), "the late search's answer").kind(),
            StoreError::Kind::stopped);
  EXPECT_EQ(steered.backend->searches_run, 0);

  steered.backend->wait_for_bound = true;
  std::promise<Outcome<Searched>> running;
  steered.store.search({"text", 10, {}},
                       [&running](Outcome<Searched> r) { running.set_value(std::move(r)); });
  answer_of(steered.backend->searching.get_future(), "the search's start");
  std::atomic<int> dropped_answered{0};
  steered.store.search({"queued", 10, {}},
                       [&dropped_answered](const Outcome<Searched>&) { ++dropped_answered; });

  // Held in the writer until the stop has begun, so that a post is still
  // queued then.
  SteeredBackend& backend = *steered.backend;
  backend.before_answer = [&backend] {
    within_bound([&backend] { return backend.stop_begun.load(); }, "the stop's beginning");
  };
  std::vector<Outcome<long long>> results;
  std::mutex results_mutex;
  for (const char* name : {"first", "second"}) {
    steered.store.add({name, "text"}, [&](Outcome<long long> r) {
      const std::lock_guard lock(results_mutex);
      results.push_back(std::move(r));
    });
  }
  steered.store.stop();

  EXPECT_EQ(answer_of(running.get_future(), "the running search's answer").kind(),
            StoreError::Kind::stopped);
  EXPECT_EQ(dropped_answered, 0);
  EXPECT_EQ(steered.backend->searches_run, 1);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_TRUE(results[0].done() && results[1].done());
  std::vector<std::string> names;
  for (const auto& batch : steered.backend->committed) {
    for (const Post& post : batch) {
      names.push_back(post.name);
    }
  }
  EXPECT_THAT(names, ElementsAre("first", "second"));
  EXPECT_EQ(steered.store.summary().newest_names.front(), "second");
}

// One address that loops costly searches holds no more than its share of
// the readers, nor of the queue: another address's search goes ahead of
// its excess and is served, however many it has queued.
TEST(StoreCore, ReadersAreSharedFairlyBetweenAddresses) {
  constexpr int readers = 4;
  SteeredStore steered(readers);
  SteeredBackend& backend = *steered.backend;
  const ClientAddress flooder = client_address(asio::ip::make_address("127.0.0.2"));
  const ClientAddress other = client_address(asio::ip::make_address("127.0.0.3"));
  std::atomic<int> flooder_answered{0};
  std::atomic<int> flooder_refused{0};
  const auto from_flooder = [&](int count) {
    for (int i = 0; i < count; ++i) {
      steered.store.search({"costly", 10, {}, flooder}, [&](const Outcome<Searched>& result) {
        ++flooder_answered;
        flooder_refused += result.ended_in(StoreError::Kind::refused) ? 1 : 0;
      });
    }
  };
  const auto wait_until = [](const std::function<bool()>& done, const char* what) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(done()) << what << " within 10 s";
  };
  // Whether the other address's search was served, and done, once one of
  // the flooder's running searches ended.
  const auto other_asks_as_one_ends = [&]() -> bool {
    auto answered = std::make_shared<std::promise<Outcome<Searched>>>();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    steered.store.search({"ordinary", 10, {deadline, nullptr, nullptr}, other},
                         [answered](Outcome<Searched> r) { answered->set_value(std::move(r)); });
    ++backend.costly_to_end;
    auto result = answered->get_future();
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the other address's search was not served within 10 s";
      return false;
    }
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    return result.get().done();
  };

  // Alone, it may have every reader; the reader that comes free goes to the
  // other address, ahead of all that the flooder has queued, and back to
  // the flooder after.
  from_flooder(64);
  wait_until([&] { return backend.holding == readers; }, "the flooder took every reader");
  EXPECT_TRUE(other_asks_as_one_ends());
  wait_until([&] { return backend.holding == readers; }, "the flooder took the reader back");
  EXPECT_EQ(flooder_answered, 1);

  // Its queue past its share is refused at once, unrun, and the other's
  // search still goes ahead of what it has queued.
  const std::size_t share = StoreQueues::queued_per_reader * readers;
  const int queued = 64 - 1 - readers;
  from_flooder(static_cast<int>(share));
  EXPECT_EQ(flooder_refused, queued);
  EXPECT_EQ(flooder_answered, 1 + queued);
  EXPECT_TRUE(other_asks_as_one_ends());

  backend.release_costly = true;
  wait_until([&] { return flooder_answered == 64 + static_cast<int>(share); },
             "every search of the flooder answered");
  EXPECT_EQ(flooder_refused, queued);
}

// Searches queued behind a running one, from addresses that each have as
// many running, and whose searches cost as little, start in the order they
// came, whichever address asked.
TEST(StoreCore, QueuedSearchesOfAddressesWithAsManyRunningStartInTheOrderTheyCame) {
  SteeredStore steered(1);
  SteeredBackend& backend = *steered.backend;
  const auto from = [](const char* address) {
    return client_address(asio::ip::make_address(address));
  };
  std::mutex started_mutex;
  std::vector<std::string> started;
  std::atomic<int> answered{0};
  const auto ask = [&](const std::string& text, const char* address) {
    steered.store.search({text, 10, {}, from(address)}, [&, text](const Outcome<Searched>&) {
      const std::lock_guard lock(started_mutex);
      started.push_back(text);
      ++answered;
    });
  };
  ask("costly", "127.0.0.2");
  ASSERT_TRUE(within_bound([&] { return backend.holding == 1; }, "the costly search's start"));
  // Addresses that have searched nothing yet: none running, none costly.
  ask("first", "127.0.0.3");
  ask("second", "127.0.0.4");
  ask("third", "127.0.0.5");
  ask("fourth", "127.0.0.6");
  backend.release_costly = true;
  ASSERT_TRUE(within_bound([&] { return answered == 5; }, "every search's answer"));
  const std::lock_guard lock(started_mutex);
  EXPECT_THAT(started, ElementsAre("costly", "first", "second", "third", "fourth"));
}

// Costly searches that never end by themselves, from one address or from
// twenty, hold every reader; another address's short search is answered
// with its finds all the same, as one of them gives way once it has run its
// slice. An address alone keeps every reader for as long as it likes.
TEST(StoreCore, ARunningSearchGivesWayToAnotherAddressOnceItHasRunItsSlice) {
  constexpr int readers = 2;
  SteeredStore steered(readers);
  SteeredBackend& backend = *steered.backend;
  std::atomic<int> costly_answered{0};
  std::atomic<int> costly_stopped{0};
  const auto costly_from = [&](const char* address, int count) {
    const ClientAddress flooder = client_address(asio::ip::make_address(address));
    for (int i = 0; i < count; ++i) {
      steered.store.search({"costly", 10, {}, flooder}, [&](const Outcome<Searched>& result) {
        ++costly_answered;
        costly_stopped += result.ended_in(StoreError::Kind::stopped) ? 1 : 0;
      });
    }
  };
  const auto wait_until = [](const std::function<bool()>& done, const char* what) {
    return within_bound(done, what);
  };
  const auto short_search_from_another = [&] {
    std::promise<Outcome<Searched>> answered;
    steered.store.search({"ordinary", 10, {}, client_address(asio::ip::make_address("127.0.0.99"))},
                         [&answered](Outcome<Searched> r) { answered.set_value(std::move(r)); });
    return answer_of(answered.get_future(), "the short search's answer").done();
  };

  costly_from("127.0.0.2", 16);
  ASSERT_TRUE(
      wait_until([&] { return backend.holding == readers; }, "one address on every reader"));
  EXPECT_TRUE(short_search_from_another());
  EXPECT_EQ(costly_stopped, 1) << "one costly search gave way, told it took too long";
  EXPECT_EQ(costly_answered, 1);

  // Alone again, it keeps every reader, however long its searches run.
  ASSERT_TRUE(wait_until([&] { return backend.holding == readers; }, "the reader taken back"));
  std::this_thread::sleep_for(StoreQueues::slice * 4);
  EXPECT_EQ(costly_answered, 1);

  for (int address = 3; address < 23; ++address) {
    costly_from(("127.0.0." + std::to_string(address)).c_str(), 4);
  }
  EXPECT_TRUE(short_search_from_another());
  EXPECT_GE(costly_stopped, 1);
  EXPECT_EQ(costly_stopped, costly_answered) << "every costly search answered gave way";

  backend.release_costly = true;
  wait_until([&] { return costly_answered == 16 + 20 * 4; }, "every costly search answered");
}

// The floor of free space is looked at again as soon as posts are stored,
// not only once a second: a second of posts at full speed would pass it by
// far; and each batch is held to the room above it before it is written. A tmpfs of its own gives
// the test a disk that it alone fills; it takes root to mount.
TEST(DiskFloorTest, IsLookedAtAgainOncePostsAreStored) {
  const std::filesystem::path disk =
      std::filesystem::temp_directory_path() / ("quorvel-floor-" + std::to_string(getpid()));
  std::filesystem::create_directories(disk);
  if (std::system(
          ("mount -t tmpfs -o size=64m quorvel-test " + disk.string() + " 2>/dev/null").c_str()) !=
      0) {
    std::filesystem::remove(disk);
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  {
    DiskFloor floor(disk.string(), 32'000'000);
    EXPECT_TRUE(floor.room());
    // Leaves about 25 MB free, as a batch of posts might.
    {
      std::ofstream ballast(disk / "ballast", std::ios::binary);
      const std::string block(std::size_t{1} << 20U, 'x');
      for (int i = 0; i < 40; ++i) {
        ballast << block;
      }
    }
    floor.stored();
    EXPECT_FALSE(floor.room()) << "still let posts through after they filled the disk";
    std::filesystem::remove(disk / "ballast");
    floor.stored();
    EXPECT_TRUE(floor.room());

    // A batch gets as many of its posts as leave the floor free, from its
    // first: about 35 MB above it, 3 of 10 MB each. Posting stops until
    // the fourth would fit, which it does again once the space is back.
    const std::uint64_t ten_mb = 10'000'000;
    EXPECT_EQ(floor.fitting({ten_mb, ten_mb, ten_mb, ten_mb, 1}), 3U);
    EXPECT_FALSE(floor.room());
    EXPECT_EQ(floor.fitting({1}), 1U);
    floor.stored();
    EXPECT_TRUE(floor.room()) << "the disk had room for the post held back all along";
    EXPECT_EQ(floor.fitting({40 * ten_mb}), 0U);
    floor.set_floor(0);
    EXPECT_EQ(floor.fitting({40 * ten_mb}), 1U) << "a floor of 0 refuses nothing";
  }
  {
    // The default, a twentieth of the disk: 3.2 MiB of these 64, where a
    // fixed 1 GiB would refuse every post.
    DiskFloor floor(disk.string(), Floor{});
    EXPECT_TRUE(floor.room());
    const auto leave_free = [&disk](int mebibytes) {
      std::ofstream ballast(disk / "ballast", std::ios::binary | std::ios::trunc);
      const std::string block(std::size_t{1} << 20U, 'x');
      for (int i = 0; i < 64 - mebibytes; ++i) {
        ballast << block;
      }
    };
    leave_free(4);
    floor.stored();
    EXPECT_TRUE(floor.room()) << "refused posts with 4 MiB of 64 free";
    leave_free(2);
    floor.stored();
    EXPECT_FALSE(floor.room()) << "let posts through with 2 MiB of 64 free";
    std::filesystem::remove(disk / "ballast");
  }
  EXPECT_EQ(std::system(("umount " + disk.string()).c_str()), 0);
  std::filesystem::remove(disk);
}

// The default floor is a twentieth of the disk, 1 GiB at most, and the log
// tells every floor in MiB, the unit that --min-free-space takes with M.
TEST(DiskFloorTest, DefaultsToAShareOfTheDiskAndIsToldInMebibytes) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20U;
  constexpr std::uint64_t gib = mib << 10U;
  EXPECT_EQ(default_floor(0), 0U);
  EXPECT_EQ(default_floor(64 * mib), 64 * mib / 20);
  EXPECT_EQ(default_floor(20 * gib), gib);
  EXPECT_EQ(default_floor(500 * gib), gib);
  EXPECT_EQ(describe(Floor{512 * mib}), "512.0 MiB");
  EXPECT_EQ(describe(Floor{0}), "0.0 MiB");
  EXPECT_EQ(describe(Floor{}), "5% of the disk, at most 1024.0 MiB");
}

// What `board` answers to one request from 127.0.0.1, on a reactor of the
// test's own, run on the test's thread.
Answer answered(BoardContext& board, RequestKind kind, const std::string& request, bool oversize,
                SearchBound bound) {
  asio::io_context context;
  Answer got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        got = co_await answer(board, kind, request, oversize, asio::ip::make_address("127.0.0.1"),
                              bound);
      },
      asio::detached);
  context.run();
  return got;
}

// Each refusal's count in a scrape of the metrics on `port`, by its label.
std::map<std::string, double> refusals_counted(unsigned short port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // The scrape's end is the end of its stream: a reply that never came
  // would fail the test at ctest's bound.
  asio::write(socket, asio::buffer(std::string_view("GET /metrics HTTP/1.0\r\n\r\n")));
  std::string reply;
  std::error_code end;
  asio::read(socket, asio::dynamic_buffer(reply), end);
  std::map<std::string, double> counted;
  std::istringstream lines(reply);
  const std::string prefix = "quorvel_board_refused_total{reason=\"";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) {
      const auto label_end = line.find('"', prefix.size());
      counted[line.substr(prefix.size(), label_end - prefix.size())] =
          std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return counted;
}

// Each refusal, made as a client makes it, is logged in its own words and
// counted under its own label, and under no other.
TEST(StoreCore, EachRefusalIsLoggedAndCountedUnderItsOwnLabel) {
  SteeredStore steered;
  Connections connections;
  Metrics metrics("127.0.0.1:0", steered.store, connections, nullptr);
  const std::string big(request_limit, 'x');
  DiskFloor full(std::filesystem::temp_directory_path().string(), UINT64_MAX);
  PostRateLimiter spent(1);
  ASSERT_FALSE(spent.take(asio::ip::make_address("127.0.0.1")).has_value());
  const SearchBound passed{std::chrono::steady_clock::now() - 1s, nullptr, nullptr};
  struct Case {
    RequestKind kind;
    std::string request;
    bool oversize;
    PostGates gates;
    std::string logged;
    std::string label;
    std::size_t room = SIZE_MAX;  // the posts of a batch that the store has room for
  };
  const std::vector<Case> cases = {
      {RequestKind::post, "post_a_" + big, true, {}, "refused: too large", "oversize"},
      {RequestKind::search, big, true, {}, "refused: too large", "oversize"},
      {RequestKind::post, "post_a_\xff", false, {}, "refused: not UTF-8", "not_utf8"},
      {RequestKind::search, "a\xc3", false, {}, "refused: not UTF-8", "not_utf8"},
      {RequestKind::post, std::string("post_a_b\0c", 10), false, {}, "refused: NUL", "nul"},
      {RequestKind::search, std::string("b\0c", 3), false, {}, "refused: NUL", "nul"},
      {RequestKind::post, "post__text", false, {}, "refused: no name", "no_name"},
      {RequestKind::post, "post_a_", false, {}, "refused: no article", "no_article"},
      {RequestKind::post, "post_a_text", false, {nullptr, &full}, "refused: disk", "disk"},
      {RequestKind::post,
       "post_a_text",
       false,
       {&spent, nullptr},
       "refused: post limit",
       "post_limit"},
      {RequestKind::search, "costly", false, {}, "refused: too costly", "too_costly"},
      {RequestKind::post, "post_a_text", false, {}, "refused: disk", "disk", 0},
      {RequestKind::search, "past its share", false, {}, "refused: queue share", "queue_share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged + " (" + kind_name(c.kind) + ")");
    BoardContext board{
        .store = steered.store, .connections = connections, .gates = c.gates, .metrics = &metrics};
    const auto before = refusals_counted(static_cast<unsigned short>(metrics.port()));
    steered.backend->room = c.room;
    // Searches run but for "costly", which is past its bound.
    const Answer got = answered(board, c.kind, c.request, c.oversize,
                                c.request == "costly" ? passed : SearchBound{});
    EXPECT_EQ(logged(got.outcome), c.logged);
    metrics.count_request(c.kind, got.outcome, 0.001);
    auto expected = before;
    ++expected[c.label];
    EXPECT_EQ(refusals_counted(static_cast<unsigned short>(metrics.port())), expected);
  }
  EXPECT_EQ(steered.backend->committed.size(), 0U) << "no refused post was stored";
}

// Two boards in one process, served by one thread, each show their own
// posts in the index after the other's have changed, though their stores'
// versions go up alike: the home text made for one is never the other's.
TEST(StoreCore, TwoBoardsInOneProcessEachShowTheirOwnIndex) {
  SteeredStore first_store;
  SteeredStore second_store;
  Connections connections;
  BoardContext first{.store = first_store.store, .connections = connections};
  BoardContext second{.store = second_store.store, .connections = connections};
  const auto index_of = [](BoardContext& board) {
    return answered(board, RequestKind::index, "index", false, {}).reply;
  };
  EXPECT_EQ(index_of(first), home_text(3, {"c", "b", "a"}));
  EXPECT_EQ(index_of(second), home_text(3, {"c", "b", "a"}));
  ASSERT_EQ(first_store.store.version(), second_store.store.version());

  ASSERT_TRUE(first_store.post("d").done());
  ASSERT_TRUE(second_store.post("e").done());
  ASSERT_EQ(first_store.store.version(), second_store.store.version());
  EXPECT_EQ(index_of(first), home_text(4, {"d", "c", "b", "a"}));
  EXPECT_EQ(index_of(second), home_text(4, {"e", "c", "b", "a"}));

  ASSERT_TRUE(second_store.post("f").done());
  EXPECT_EQ(index_of(first), home_text(4, {"d", "c", "b", "a"}));
  EXPECT_EQ(index_of(second), home_text(5, {"f", "e", "c", "b", "a"}));
}

// An outcome holds its value or its error, never both: asking for the one
// that it does not hold stops the program, in a release build too.
TEST(StoreCoreDeathTest, AnOutcomeGivesOnlyWhatItHolds) {
  const Outcome<long long> failed = StoreError{StoreError::Kind::failed, "the disk said no"};
  EXPECT_FALSE(failed.done());
  EXPECT_EQ(failed.why(), "the disk said no");
  EXPECT_DEATH((void)failed.value(), "the value of an outcome that is not done");
  const Outcome<long long> stored = 7LL;
  EXPECT_EQ(stored.value(), 7);
  EXPECT_FALSE(stored.ended_in(StoreError::Kind::failed));
  EXPECT_DEATH((void)stored.error(), "the error of an outcome that is done");
}

}  // namespace
}  // namespace quorvel::board
