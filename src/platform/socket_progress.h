// How far a TCP connection has come at the wire: the bytes its peer has
// acknowledged and the bytes received, as the system counts them. A send
// over a slow line sits in the system's buffers long after the program
// handed it over; this count still moves while it trickles out, so a stall
// time-out can tell a slow line from a dead one. And how much of a send
// those buffers may hold.
//
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The count of `socket` (a descriptor, or a SOCKET on Windows); nothing
// where the system does not tell (Wine, or a socket that is no TCP one).
std::optional<uint64_t> wire_bytes(intptr_t socket);

// The local port of `socket`; nothing when it has none (yet).
std::optional<uint16_t> local_port(intptr_t socket);

// Lets the system hold at least `bytes` that `socket` sent and its peer has
// not yet acknowledged. Windows: its send buffer (SO_SNDBUF), raised to
// `bytes` when smaller, never lowered. POSIX: nothing; Linux sizes that
// buffer to the connection itself, and a size set by hand would stop it.
void widen_send_buffer(intptr_t socket, int bytes);

// Closes `socket`; false when the system refused.
bool close_socket(intptr_t socket);

}  // namespace platform
