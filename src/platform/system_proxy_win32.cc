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

SystemProxy said(Status status) {
  SystemProxy out;
  out.status = std::move(status);
  return out;
}

// Asks WinHTTP to run a PAC file for `target`: the one automatic detection
// finds (WINHTTP_AUTOPROXY_AUTO_DETECT) or the one at `pac_url`.
bool run_pac(const Internet& session, const std::wstring& target, DWORD flags,
             const wchar_t* pac_url, WINHTTP_PROXY_INFO* info) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = flags;
  if (flags == WINHTTP_AUTOPROXY_AUTO_DETECT) {
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.lpszAutoConfigUrl = pac_url;
  }
  // A PAC server inside a company may want the user's Windows sign-in.
  options.fAutoLogonIfChallenged = TRUE;
  return ::WinHttpGetProxyForUrl(session.get(), target.c_str(), &options, info) != FALSE;
}

// What a PAC run that found no answer (WinHTTP's `err`) leaves: the fixed
// settings when there is no script anywhere, else the failure.
SystemProxy without_pac(DWORD err, const std::string& script, SystemProxy configured) {
  switch (err) {
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      // No script anywhere: Windows then uses the fixed settings.
      configured.status.message = "la detección automática no encontró ningún PAC";
      return configured;
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return said(Status::Failed(FailureKind::pac_unreachable,
                                 winhttp_error("no se pudo descargar " + script, err)));
    default:
      return said(Status::Failed(FailureKind::pac_failed, winhttp_error(script + " falló", err)));
  }
}

}  // namespace

SystemProxy system_proxy_for(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    // No Internet Options at all (a fresh service account) means direct.
    SystemProxy direct;
    direct.status.message =
        winhttp_error("WinHttpGetIEProxyConfigForCurrentUser", ::GetLastError());
    return direct;
  }
  const GlobalText pac_url(ie.lpszAutoConfigUrl), fixed(ie.lpszProxy),
      fixed_bypass(ie.lpszProxyBypass);
  SystemProxy configured = answer(text_of(fixed.get()), text_of(fixed_bypass.get()));
  if (!ie.fAutoDetect && !pac_url) return configured;

  // The script itself is fetched directly, never through a proxy.
  const Internet session(::WinHttpOpen(L"Brivola Dorarodu", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return said(
        Status::Failed(FailureKind::pac_failed, winhttp_error("WinHttpOpen", ::GetLastError())));
  }
  ::WinHttpSetTimeouts(session.get(), kPacTimeoutMs, kPacTimeoutMs, kPacTimeoutMs, kPacTimeoutMs);

  // As Internet Options do: automatic detection first, then the script's
  // address. One at a time, as Wine refuses the two in one call.
  const std::wstring target = path_from_text(url).native();
  WINHTTP_PROXY_INFO info{};
  bool found =
      ie.fAutoDetect && run_pac(session, target, WINHTTP_AUTOPROXY_AUTO_DETECT, nullptr, &info);
  DWORD err = found || !ie.fAutoDetect ? ERROR_SUCCESS : ::GetLastError();
  std::string script = "el PAC de la detección automática (WPAD)";
  if (!found && pac_url) {
    found = run_pac(session, target, WINHTTP_AUTOPROXY_CONFIG_URL, pac_url.get(), &info);
    err = found ? ERROR_SUCCESS : ::GetLastError();
    script = "el PAC " + text_of(pac_url.get());
  }
  if (!found) return without_pac(err, script, std::move(configured));
  const GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY || !proxy) return {};
  return answer(text_of(proxy.get()), text_of(bypass.get()));
}

}  // namespace platform
