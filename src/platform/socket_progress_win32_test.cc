// The send buffer on Windows, which libcurl lowers after every send and the
// upload widens again.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/socket_progress.h"

namespace {

int send_buffer(SOCKET s) {
  int bytes = 0;
  int size = sizeof bytes;
  EXPECT_EQ(::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&bytes), &size), 0);
  return bytes;
}

void set_send_buffer(SOCKET s, int bytes) {
  ASSERT_EQ(
      ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes),
      0);
}

TEST(SocketProgressWin32, WideningRaisesASmallerSendBufferAndNeverLowersALargerOne) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4());
  const SOCKET s = socket.native_handle();
  constexpr int kPiece = 2 * 1024 * 1024;

  set_send_buffer(s, 64 * 1024);  // what libcurl sets under Wine after every send
  platform::widen_send_buffer(static_cast<intptr_t>(s), kPiece);
  EXPECT_GE(send_buffer(s), kPiece);

  set_send_buffer(s, 4 * kPiece);
  platform::widen_send_buffer(static_cast<intptr_t>(s), kPiece);
  EXPECT_EQ(send_buffer(s), 4 * kPiece);
}

}  // namespace
