// One exchange with the board server: connect, send one request, read one
// reply, close. Nothing here knows about the window; the outcome is left in
// program-wide values that the caller reads afterwards.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// The last reply that an exchange completed with, as UTF-8; "---" until the
// first one.
extern std::string ffre;

// The system's description of the last connection error, "" after a
// completed exchange, so the window can say what went wrong.
extern std::string errore;

// How long the connect may take, and how long the reply may take once the
// request is sent. A time-out is a connection error like any other.
extern std::chrono::milliseconds exchange_wait_limit;

// After the first bytes of a reply, how long a silence ends the reply.
inline constexpr std::chrono::milliseconds reply_pause{50};

// The most bytes of one reply that are read; the rest is thrown away.
inline constexpr std::size_t reply_limit = 4096;

// Runs one exchange of `richie` with the server at (host, port). Connection
// errors end here, on standard output; a port outside 0..65535
// (std::out_of_range) and a reply that is not UTF-8 (std::range_error) are
// thrown to the caller with `ffre` unchanged.
void conn_sub_server(const std::pair<std::string, long long>& indirizzo_server,
                     std::string_view richie);

// The inner half of an exchange on a connected stream: sends `comando`, reads
// the reply, closes the stream and stores the reply in `ffre`. Throws
// std::system_error on a connection error.
void invia_comandi(asio::ip::tcp::socket& s, std::string_view comando);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, no
// code points above U+10FFFF and no truncated sequences.
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvel
