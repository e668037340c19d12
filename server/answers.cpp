#include "answers.hpp"

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "board_context.hpp"
#include "wire/utf8.hpp"

namespace quorvel::board {

namespace {

using asio::awaitable;

// How many posts one search shows at most; a reply has room for fewer.
constexpr int search_results = 100;
constexpr std::string_view unreachable_reply =
    "The board cannot reach its store. Try again in a moment.\n";
constexpr std::string_view unreachable_post =
    "Not stored: the board cannot reach its store. Try again in a moment.\n";
constexpr std::string_view unsettled_post =
    "The post may have been stored: the board could not confirm it in time. The index will show "
    "it if it was.\n";

// Runs `start(done)`, which hands `done` to one of the store's threads, and
// resumes on this connection's thread with what that thread passed to it.
template <typename Result, typename Start>
awaitable<Result> from_store(Start start) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [executor, &start](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(executor);
        start([shared, work](Result result) {
          asio::post(work->get_executor(), [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// The home text, made again only once the store's version has moved on.
// Each thread keeps its own, so that no index request waits for another
// thread's, and keyed by the board too: a thread that serves two boards in
// one process never shows one the other's text.
const Answer& home(const BoardContext& board) {
  struct Made {
    long long board = -1;
    long long version = -1;
    Answer answer;
  };
  thread_local Made made;
  const long long version = board.store.version();
  if (made.board != board.number.value || made.version != version) {
    const Summary now = board.store.summary();
    made.answer = now.unreachable ? Answer{std::string(unreachable_reply),
                                           RequestEnd::failed("store unreachable")}
                                  : Answer{home_text(now.posts, now.newest_names)};
    made.board = board.number.value;
    made.version = version;
  }
  return made.answer;
}

awaitable<Answer> answer_post(BoardContext& board, std::string_view request, bool oversize,
                              const asio::ip::address& from) {
  const PostGates& gates = board.gates;
  if (oversize) {
    co_return refused(Refusal::too_large);
  }
  if (!is_valid_utf8(request)) {
    co_return refused(Refusal::not_utf8);
  }
  // PostgreSQL keeps no NUL in a text, so no store takes one.
  if (request.find('\0') != std::string_view::npos) {
    co_return refused(Refusal::nul);
  }
  Post post = split_post(request);
  if (!shows_something(post.name)) {
    co_return refused(Refusal::no_name);
  }
  if (post.article.empty()) {
    co_return refused(Refusal::no_article);
  }
  if (gates.disk != nullptr && !gates.disk->room()) {
    co_return refused(Refusal::disk);
  }
  // Counted only for posts that would be stored: a refused one fills nothing.
  if (gates.per_address != nullptr) {
    if (const auto wait = gates.per_address->take(from)) {
      co_return Answer{std::string(words_of(Refusal::post_limit).reply) +
                           std::to_string(wait->count()) +
                           (wait->count() == 1 ? " second" : " seconds") + ".\n",
                       RequestEnd::refused(Refusal::post_limit)};
    }
  }
  const std::string shown = shown_name(post.name);
  const Outcome<long long> stored = co_await from_store<Outcome<long long>>(
      [&board, &post](auto done) { board.store.add(std::move(post), std::move(done)); });
  if (stored.done()) {
    if (gates.disk != nullptr) {
      gates.disk->stored();
    }
    // Within a reply's limit, as the name is shown within name_width.
    co_return Answer{"Stored post #" + std::to_string(stored.value()) + " under \"" + shown +
                     "\".\n"};
  }
  switch (stored.kind()) {
    case StoreError::Kind::unreachable:
      co_return Answer{std::string(unreachable_post), RequestEnd::failed("store unreachable")};
    case StoreError::Kind::unsettled:
      // Not "Not stored": told to try again, the user would post it twice.
      co_return Answer{std::string(unsettled_post), RequestEnd::failed("store unsettled")};
    case StoreError::Kind::refused:
      co_return refused(Refusal::disk);
    case StoreError::Kind::failed:
    case StoreError::Kind::stopped:
      break;
  }
  co_return Answer{"Not stored: the board could not save the post. Try again.\n",
                   RequestEnd::failed("store")};
}

awaitable<Answer> answer_search(Store& store, std::string_view text, bool oversize,
                                const asio::ip::address& from, SearchBound bound) {
  if (oversize) {
    co_return refused(Refusal::too_large, true);
  }
  if (text.empty()) {
    co_return Answer{search_text(text, {})};
  }
  if (!is_valid_utf8(text)) {
    co_return refused(Refusal::not_utf8, true);
  }
  if (text.find('\0') != std::string_view::npos) {
    co_return refused(Refusal::nul, true);
  }
  const auto gone = bound.abandoned;
  const Outcome<Searched> result =
      co_await from_store<Outcome<Searched>>([&store, text, &from, &bound](auto done) {
        store.search({std::string(text), search_results, std::move(bound), client_address(from)},
                     std::move(done));
      });
  if (result.done()) {
    co_return Answer{search_text(text, result.value())};
  }
  switch (result.kind()) {
    case StoreError::Kind::unreachable:
    case StoreError::Kind::unsettled:
      co_return Answer{std::string(unreachable_reply), RequestEnd::failed(result.why())};
    case StoreError::Kind::stopped:
      // The log tells a search given up for a client that went from one
      // that ran out of time.
      if (gone && gone->load()) {
        co_return Answer{std::string(words_of(Refusal::too_costly).reply),
                         RequestEnd::abandoned("client gone")};
      }
      co_return refused(Refusal::too_costly, true);
    case StoreError::Kind::refused:
      // Never run, so never too long: its address has its share queued.
      co_return refused(Refusal::queue_share, true);
    case StoreError::Kind::failed:
      break;
  }
  co_return Answer{"The board could not read its store. Try again later.\n",
                   RequestEnd::failed(result.why())};
}

}  // namespace

Answer refused(Refusal refusal, bool to_search) {
  const RefusalWords& words = words_of(refusal);
  return {std::string(to_search && !words.search_reply.empty() ? words.search_reply : words.reply),
          RequestEnd::refused(refusal)};
}

std::string logged(const RequestEnd& end) {
  switch (end.kind) {
    case RequestEnd::Kind::ok:
      return "ok";
    case RequestEnd::Kind::refused:
      return std::string("refused: ") + words_of(end.refusal).logged;
    case RequestEnd::Kind::failed:
      return "failed: " + end.why;
    case RequestEnd::Kind::abandoned:
      break;
  }
  return "abandoned: " + end.why;
}

awaitable<Answer> answer(BoardContext& board, RequestKind kind, std::string_view request,
                         bool oversize, const asio::ip::address& from, SearchBound bound) {
  switch (kind) {
    case RequestKind::index:
      co_return home(board);
    case RequestKind::post:
      co_return co_await answer_post(board, request, oversize, from);
    case RequestKind::search:
      break;
  }
  co_return co_await answer_search(board.store, request, oversize, from, bound);
}

}  // namespace quorvel::board
