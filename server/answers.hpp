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
// the metrics in words of their own, kept in `refusals` below.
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

// How each refusal is written: in the log's "refused: …", and as the
// metrics' reason label.
struct RefusalWords {
  Refusal refusal;
  const char* logged;
  const char* label;
};
inline constexpr std::array<RefusalWords, 11> refusals = {{
    {Refusal::too_large, "too large", "oversize"},
    {Refusal::not_utf8, "not UTF-8", "not_utf8"},
    {Refusal::nul, "NUL", "nul"},
    {Refusal::no_name, "no name", "no_name"},
    {Refusal::no_article, "no article", "no_article"},
    {Refusal::disk, "disk", "disk"},
    {Refusal::post_limit, "post limit", "post_limit"},
    {Refusal::too_costly, "too costly", "too_costly"},
    {Refusal::proxy_header, "PROXY header", "proxy_header"},
    {Refusal::queue_share, "queue share", "queue_share"},
    {Refusal::proxy_peer, "PROXY header from a peer not in --proxy-from", "proxy_peer"},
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

struct BoardContext;  // board_context.hpp

// The answer of `board` to a request of `kind`. `oversize` says that the
// request held more than post_limit bytes, of which `request` is the first
// post_limit; `from` is the client's address. A search is given up at
// `bound`.
asio::awaitable<Answer> answer(BoardContext& board, RequestKind kind, std::string_view request,
                               bool oversize, const asio::ip::address& from, SearchBound bound);

}  // namespace quorvel::board
