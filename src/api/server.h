// The loopback HTTP server: binds a listener and serves each accepted
// connection on a detached thread of its own, handing every whole request to
// handle_request. Every read and write has a deadline and the connections
// served at once are capped, so idle or slow clients cannot hold the program.
// A connection whose client end another OS user owns (or whose owner cannot
// be told) is closed before a byte of it is read, and never takes the place
// of one of ours.
// The HTTP library stays inside server.cc and request_head.h.
//
// Thread-safety: server_bind and server_run are called by the main thread
// (tests may call them from any one thread); connection threads share only
// the AppState handle they are given, the owner check and the Server, which
// must outlive them (the program never closes it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/peer_user.h"
#include "platform/platform.h"

struct AppState;
struct Server;

struct ServerClose {
  void operator()(Server* server) const;
};
using ServerHandle = std::unique_ptr<Server, ServerClose>;

// A listener on 127.0.0.1:`port` (0 lets the system choose), or nullptr
// when the port cannot be bound. Its queue holds 4,096 connections, the
// most Linux takes by default: a burst beyond the queue waits a second or
// more for each retry of its connect.
ServerHandle server_bind(unsigned port);

// The first listener from `first` to `last`, both included, in ascending
// order; nullptr when every port fails.
ServerHandle server_bind_first(unsigned first, unsigned last);

unsigned server_port(const Server& server);

struct ServerLimits {
  // A request head must be whole this long after the connection opens, or
  // after its first byte on a kept-alive connection.
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);
  // A kept-alive connection may wait this long for its next request.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  // A body that makes no progress for this long ends the connection.
  std::chrono::steady_clock::duration body = std::chrono::seconds(60);
  // Writing one answer may take this long.
  std::chrono::steady_clock::duration write = std::chrono::seconds(60);
  // Connections served at once; a new one beyond it pushes out the one that
  // has waited longest for a request, or, while all are busy with one, waits
  // until one is done. The page needs a handful.
  size_t max_connections = 64;
  // A connection just admitted may be pushed out only this long after:
  // until then its client's first request may still be on its way (a client
  // on this machine sends it within milliseconds, a crowd of them within
  // tens). Clients that send nothing give way at max_connections a period.
  std::chrono::steady_clock::duration first_request = std::chrono::milliseconds(250);
  // Connections accepted and not yet served at once: their owner being
  // checked, or waiting for a place among max_connections. Beyond it the
  // next waits in the listen queue, so that a flood of connections costs a
  // bounded number of threads.
  size_t max_unadmitted = 64;
};

// Whether the client end of an accepted connection (a descriptor, or a
// SOCKET on Windows) is one of our own user's; called on connection threads,
// several at once. The program's is platform::peer_is_same_user; tests put a
// slow or a refusing one in its place.
using PeerCheck = std::function<bool(intptr_t socket)>;

// Accepts connections until the listener fails, then returns. Each
// connection runs on a detached thread that holds its own `state` handle:
// the thread checks its owner with `peer_allowed` and only then takes its
// place among those served, so that accepting never waits for a check and
// a refused or slow one holds up no other connection.
void server_run(Server& server, const std::shared_ptr<AppState>& state,
                const ServerLimits& limits = {},
                const PeerCheck& peer_allowed = platform::peer_is_same_user);
