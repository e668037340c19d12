// What the board answers to each kind of request.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "protocol.hpp"
#include "store.hpp"

namespace quorvel::board {

// Why a request was refused: the reply says it to the client, the log and
// the metrics in words of their own, all kept in `refusals` below.
enum class Refusal {
  too_large,
  not_utf8,
  nul,
  no_name,
  no_article,
  disk,
  post_limit,
  too_costly,
  proxy_header,  // a PROXY protocol header, to a board that reads none
  queue_share,   // a search past its address's share of the store's queue
  proxy_peer,    // one from a peer that the board does not believe (--proxy-from)
};

// How each refusal is written: the reply that the client gets, the one
// that a search gets where it differs, the log's "refused: …", and the
// metrics' reason label. A peer that the board does not believe gets no
// reply at all; the reply to a post past its address's limit goes on with
// the seconds to wait.
struct RefusalWords {
  Refusal refusal;
  std::string_view reply;
  std::string_view search_reply;
  const char* logged;
  const char* label;
};
inline constexpr std::array<RefusalWords, 11> refusals = {{
    {Refusal::too_large, "Not stored: a post may hold at most 64 KiB.\n",
     "The search text is too long: a request may hold at most 64 KiB.\n", "too large", "oversize"},
    {Refusal::not_utf8, "Not stored: the post is not valid UTF-8.\n",
     "The search text is not valid UTF-8.\n", "not UTF-8", "not_utf8"},
    {Refusal::nul, "Not stored: the post holds a NUL character.\n",
     "The search text holds a NUL character, which no post can hold.\n", "NUL", "nul"},
    {Refusal::no_name, "Not stored: a post needs a name. Type it in the request field.\n", "",
     "no name", "no_name"},
    {Refusal::no_article, "Not stored: the article is empty.\n", "", "no article", "no_article"},
    {Refusal::disk, "Not stored: the board is out of space. Try again later.\n", "", "disk",
     "disk"},
    {Refusal::post_limit, "Not stored: this address has posted too often. Try again in ", "",
     "post limit", "post_limit"},
    {Refusal::too_costly, "The search took too long and was stopped. Try a longer or rarer text.\n",
     "", "too costly", "too_costly"},
    {Refusal::proxy_header,
     "Not served: this board reads no PROXY protocol header. Start it with --proxy-protocol "
     "behind a proxy that sends one.\n",
     "", "PROXY header", "proxy_header"},
    {Refusal::queue_share,
     "The search was not run: this address has too many searches waiting. Try again in a "
     "moment.\n",
     "", "queue share", "queue_share"},
    {Refusal::proxy_peer, "", "", "PROXY header from a peer not in --proxy-from", "proxy_peer"},
}};
static_assert(refusals.size() == static_cast<std::size_t>(Refusal::proxy_peer) + 1,
              "every refusal has its words");
constexpr bool each_refusal_at_its_value() {
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    if (refusals[i].refusal != static_cast<Refusal>(i)) {
      return false;
    }
  }
  return true;
}
static_assert(each_refusal_at_its_value(), "each refusal's words sit at its own value");

constexpr const RefusalWords& words_of(Refusal refusal) {
  return refusals[static_cast<std::size_t>(refusal)];
}

// How a request ended, for the log and the metrics.
struct RequestEnd {
  enum class Kind { ok, refused, failed, abandoned };
  Kind kind = Kind::ok;
  Refusal refusal = Refusal::too_large;  // when refused
  std::string why;                       // when failed or abandoned

  static RequestEnd refused(Refusal refusal) { return {Kind::refused, refusal, {}}; }
  static RequestEnd failed(std::string why) { return {Kind::failed, {}, std::move(why)}; }
  static RequestEnd abandoned(std::string why) { return {Kind::abandoned, {}, std::move(why)}; }
};

// As the log says it: ok, refused: too large, failed: store, abandoned:
// client gone, and so on.
std::string logged(const RequestEnd& end);

struct Answer {
  std::string reply;
  RequestEnd outcome = {};
};

// The answer that refuses a request for `refusal`, in its reply from
// `refusals`; `to_search` takes a search's own reply where it has one.
Answer refused(Refusal refusal, bool to_search = false);

struct BoardContext;  // board_context.hpp

// The answer of `board` to a request of `kind`. `oversize` says that the
// request held more than request_limit bytes, of which `request` is the first
// request_limit; `from` is the client's address. A search is given up at
// `bound`.
asio::awaitable<Answer> answer(BoardContext& board, RequestKind kind, std::string_view request,
                               bool oversize, const asio::ip::address& from, SearchBound bound);

}  // namespace quorvel::board
