// How the server reads a request head: its size limit, and the Request that
// the handler sees, made from the head that the HTTP library parsed. The
// request fuzz target reads requests through these too, so that it drives
// the handler with what the server would hand it.
//
// Thread-safety: pure; any thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstdint>

#include "api/message.h"

// Heads beyond this are refused with 431; a page sends a few hundred bytes.
inline constexpr uint32_t kRequestHeadLimit = 32 * 1024;

// The method, target and headers of `head`, exactly as sent and in order;
// the body is the caller's to read.
Request request_from_head(const boost::beast::http::request_header<>& head);
