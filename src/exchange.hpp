// One exchange with the board server: connect, send one request, read one
// reply, close. Nothing here knows about the window; the outcome is left in
// program-wide values that the caller reads afterwards.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "wire/bounded.hpp"
#include "wire/contract.hpp"

namespace quorvel {

// The last reply that an exchange completed with, as UTF-8; "---" until the
// first one.
extern std::string ffre;

// The system's description of the last connection error, "" after a
// completed exchange, so the window can say what went wrong.
extern std::string errore;

// Whether any byte of the last exchange's request has left for the server: a
// failure after that may come when the server has already acted on it.
extern bool request_sent;

// Whether the last exchange's connection was made: a time-out after that is
// the server's silence, not a network that did not reach it.
extern bool connection_made;

// How long resolving the host may take, how long the connect may take, and
// how long the reply may take once the request is sent. A time-out is a
// connection error like any other.
extern std::chrono::milliseconds exchange_wait_limit;

// Called once a slice (wait_slice) while an exchange waits, so that a
// window can paint and answer its desktop and its screen reader meanwhile;
// returning false gives the wait up, and the exchange ends as a connection
// error (operation cancelled). Null, the exchange just waits. A wait shorter
// than a slice never calls it.
extern WaitHook exchange_waiting;

// Runs one exchange of `richie` with the server at (host, port). Connection
// errors end here, on standard output; a port outside 0..65535
// (std::out_of_range) and a reply that is not UTF-8 (std::range_error) are
// thrown to the caller with `ffre` unchanged.
void conn_sub_server(const std::pair<std::string, long long>& indirizzo_server,
                     std::string_view richie);

// The inner half of an exchange on a connected stream: sends `comando`, reads
// the reply (at most reply_limit bytes), closes the stream and stores the
// reply in `ffre`. Throws
// std::system_error on a connection error.
void invia_comandi(asio::ip::tcp::socket& s, std::string_view comando);

}  // namespace quorvel
