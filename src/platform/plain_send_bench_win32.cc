// The yardstick of the Windows upload benchmark (scripts/bench_windows_upload.sh):
// the plainest way Windows has to send a file to a service, one ReadFile of
// a buffer and one blocking send() of it, over and over, as one POST whose
// length is declared up front. Each run opens a fresh connection, reads the
// answer's status line, and prints its wall time; beside it the program's
// own upload of the same file shows what the program adds.
//
//   plain_send_bench_win32 http://127.0.0.1:PORT FILE [RUNS] [BUFFER_KIB]
//
// BUFFER_KIB: the size of each read and send, 512 by default. Exits 1 when
// a run was not answered 2xx.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

bool send_all(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    const int n = ::send(s, data, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One POST of the file at `file` to 127.0.0.1:`port`; its wall time in
// seconds, or a negative number when it failed (said on standard error).
double one_run(unsigned short port, const wchar_t* file, size_t buffer_size) {
  const auto start = std::chrono::steady_clock::now();
  HANDLE h = ::CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &size)) {
    std::fprintf(stderr, "plain_send_bench_win32: cannot open the file (error %lu)\n",
                 ::GetLastError());
    return -1;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = ::htons(port);
  to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  double secs = -1;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string head =
        "POST /api/v1/edi/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(size.QuadPart) + "\r\nConnection: close\r\n\r\n";
    std::vector<char> buf(buffer_size);
    bool ok = send_all(s, head.data(), head.size());
    for (DWORD got = 0; ok &&
                        ::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) &&
                        got > 0;) {
      ok = send_all(s, buf.data(), got);
    }
    char answer[64] = {};
    const int n = ok ? ::recv(s, answer, sizeof answer - 1, 0) : 0;
    if (n >= 12 && std::string(answer, 9) == "HTTP/1.1 " && answer[9] == '2') {
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } else {
      std::fprintf(stderr, "plain_send_bench_win32: no 2xx answer: %.*s\n", n > 0 ? n : 0, answer);
    }
  } else {
    std::fprintf(stderr, "plain_send_bench_win32: cannot connect (error %d)\n",
                 ::WSAGetLastError());
  }
  ::closesocket(s);
  ::CloseHandle(h);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::command_line(argc, argv);
  if (args.size() < 3) {
    std::fputs("usage: plain_send_bench_win32 http://127.0.0.1:PORT FILE [RUNS] [BUFFER_KIB]\n",
               stderr);
    return 2;
  }
  const size_t colon = args[1].rfind(':');
  const unsigned short port =
      colon == std::string::npos
          ? 0
          : static_cast<unsigned short>(std::strtoul(args[1].c_str() + colon + 1, nullptr, 10));
  const platform::path file = platform::path_from_text(args[2]);
  const int runs = args.size() > 3 ? std::max(1, std::atoi(args[3].c_str())) : 3;
  const size_t buffer_kib = args.size() > 4 ? std::max(1, std::atoi(args[4].c_str())) : 512;
  WSADATA wsa;
  if (port == 0 || ::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    const double secs = one_run(port, file.c_str(), buffer_kib * 1024);
    ok = ok && secs >= 0;
    if (secs >= 0) std::printf("plain loop %zu KiB: %.3f s\n", buffer_kib, secs);
  }
  ::WSACleanup();
  return ok ? 0 : 1;
}
