// When a peer that keeps its connection open has finished sending, read from
// the kernel's view of the connection (TCP_INFO). The client waits by these
// rules for the end of a reply, and the board for the end of a request.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel {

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
// peer ends, so that more may still come; a text that came whole in one
// part-filled segment has all come. Why: docs/decisions.md, "A search sent
// whole in one segment".
bool may_end_on_a_full_segment(int socket, std::size_t bytes);

}  // namespace quorvel
