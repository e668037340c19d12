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

// Whether any byte of the last exchange's request has left for the server: a
// failure after that may come when the server has already acted on it.
extern bool request_sent;

// How long resolving the host may take, how long the connect may take, and
// how long the reply may take once the request is sent. A time-out is a
// connection error like any other.
extern std::chrono::milliseconds exchange_wait_limit;

// Called about once a frame while an exchange waits, so that a window can
// paint and answer its desktop meanwhile; returning false gives the wait up,
// and the exchange ends as a connection error (operation cancelled). Null,
// the exchange just waits. A wait shorter than a frame never calls it.
extern bool (*exchange_waiting)();
inline constexpr std::chrono::milliseconds exchange_frame{16};

// How long a peer that keeps the connection open must stay silent before
// what it has sent can be taken as whole. A lost last segment comes again
// after the sender's loss probe or retransmission time-out, and a lost
// retransmission after one more time-out: so twice the connection's own
// time-out, and four round trips, because the sender's timers run longer
// than ours (its round-trip samples include our delayed acknowledgements).
// On loopback that is 0.4 s; 25 ms each way, 0.7 s. `socket` is a
// connected TCP socket; without TCP_INFO it is Linux's initial time-out of
// 1 s, twice.
std::chrono::microseconds retransmission_silence(int socket);

// Whether `bytes` received on `socket` most likely end where a full segment
// from the peer ends, with more on the way: a sender fills every segment but
// the last of what it writes, so a text that ends on a segment known to be
// full has likely more to come. A segment is known to be full once it is as
// large as this side allows, or once more than one of its size has come.
bool ends_on_a_full_segment(int socket, std::size_t bytes);

// Whether `bytes` received on `socket` may end where a full segment from the
// peer ends, so that more that the peer wrote with them may still come: they
// end on a multiple of the largest segment that this connection has received
// (the kernel's estimate, which starts at IPv4's smallest segment). Bytes
// that end in a smaller segment have all come. One segment alone tells
// nothing: a sender's segments may be smaller than this side allows (on
// loopback they are half of it), so a text that came in one segment as large
// as any seen may be the first of several. Without TCP_INFO, any text of at
// least IPv4's smallest segment less TCP's options may go on.
bool may_end_on_a_full_segment(int socket, std::size_t bytes);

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
