// The loopback HTTP server: binds a listener and serves each accepted
// connection on a detached thread of its own, handing every whole request to
// handle_request. The HTTP library stays inside server.cc.
//
// Thread-safety: server_bind and server_run are called by the main thread
// (tests may call them from any one thread); connection threads share only
// the AppState handle they are given.
#pragma once

#include <memory>
#include <optional>

struct AppState;
struct Server;

struct ServerClose {
  void operator()(Server* server) const;
};
using ServerHandle = std::unique_ptr<Server, ServerClose>;

// A listener on 127.0.0.1:`port` (backlog 128; 0 lets the system choose),
// or nullptr when the port cannot be bound.
ServerHandle server_bind(unsigned port);

// The first listener from `first` to `last`, both included, in ascending
// order; nullptr when every port fails.
ServerHandle server_bind_first(unsigned first, unsigned last);

unsigned server_port(const Server& server);

// Accepts connections until the listener fails, then returns. Each
// connection runs on a detached thread that holds its own `state` handle.
void server_run(Server& server, const std::shared_ptr<AppState>& state);
