// The system's proxy on Windows: the user's Internet Options, as WinHTTP
// reads them, and for a PAC file or automatic detection (WPAD) WinHTTP's own
// run of the script. WinHTTP keeps no state between these calls that we rely
// on, so any thread may ask.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/system_proxy.h"

namespace platform {

namespace {

// WinHTTP's strings are ours to free with GlobalFree.
struct GlobalFreer {
  void operator()(wchar_t* p) const { ::GlobalFree(p); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

struct InternetCloser {
  void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

std::string text_of(const wchar_t* w) { return w ? path_text(path(w)) : std::string(); }

// A PAC run fetches the script; a dead server must not hold an upload for
// WinHTTP's default minutes.
constexpr int kPacTimeoutMs = 10'000;

std::string winhttp_error(const std::string& what, DWORD err) {
  return what + " (error " + std::to_string(err) + " de WinHTTP)";
}

SystemProxy answer(std::string proxies, std::string bypass) {
  SystemProxy out;
  out.proxies = std::move(proxies);
  out.bypass = std::move(bypass);
  return out;
}

SystemProxy said(SystemProxyError error, std::string detail) {
  SystemProxy out;
  out.error = error;
  out.detail = std::move(detail);
  return out;
}

}  // namespace

SystemProxy system_proxy_for(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    // No Internet Options at all (a fresh service account) means direct.
    return said(SystemProxyError::none,
                winhttp_error("WinHttpGetIEProxyConfigForCurrentUser", ::GetLastError()));
  }
  const GlobalText pac_url(ie.lpszAutoConfigUrl), fixed(ie.lpszProxy),
      fixed_bypass(ie.lpszProxyBypass);
  SystemProxy configured = answer(text_of(fixed.get()), text_of(fixed_bypass.get()));
  if (!ie.fAutoDetect && !pac_url) return configured;

  // The script itself is fetched directly, never through a proxy.
  const Internet session(::WinHttpOpen(L"Brivola Dorarodu", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return said(SystemProxyError::pac_failed, winhttp_error("WinHttpOpen", ::GetLastError()));
  }
  ::WinHttpSetTimeouts(session.get(), kPacTimeoutMs, kPacTimeoutMs, kPacTimeoutMs, kPacTimeoutMs);

  // As Internet Options do: automatic detection first, then the script's
  // address. One at a time, as Wine refuses the two in one call.
  const std::wstring target = path_from_text(url).native();
  WINHTTP_PROXY_INFO info{};
  auto ask = [&](DWORD flags) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = flags;
    if (flags == WINHTTP_AUTOPROXY_AUTO_DETECT) {
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
      options.lpszAutoConfigUrl = pac_url.get();
    }
    // A PAC server inside a company may want the user's Windows sign-in.
    options.fAutoLogonIfChallenged = TRUE;
    return ::WinHttpGetProxyForUrl(session.get(), target.c_str(), &options, &info) != FALSE;
  };
  bool found = ie.fAutoDetect && ask(WINHTTP_AUTOPROXY_AUTO_DETECT);
  DWORD err = found || !ie.fAutoDetect ? ERROR_SUCCESS : ::GetLastError();
  std::string script = "el PAC de la detección automática (WPAD)";
  if (!found && pac_url) {
    found = ask(WINHTTP_AUTOPROXY_CONFIG_URL);
    err = found ? ERROR_SUCCESS : ::GetLastError();
    script = "el PAC " + text_of(pac_url.get());
  }
  if (!found) {
    switch (err) {
      case ERROR_WINHTTP_AUTODETECTION_FAILED:
        // No script anywhere: Windows then uses the fixed settings.
        configured.detail = "la detección automática no encontró ningún PAC";
        return configured;
      case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
        return said(SystemProxyError::pac_unreachable,
                    winhttp_error("no se pudo descargar " + script, err));
      default:
        return said(SystemProxyError::pac_failed, winhttp_error(script + " falló", err));
    }
  }
  const GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY || !proxy) return {};
  return answer(text_of(proxy.get()), text_of(bypass.get()));
}

}  // namespace platform
