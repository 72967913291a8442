// The proxy that the system's own settings give for an address, for users
// whose network lets nothing out directly. On Windows that is the user's
// Internet Options, with its PAC file or automatic detection (WPAD) run by
// WinHTTP; on Linux libproxy, which reads the proxy variables and, through
// its plugins, the desktop's settings and PAC files. Which proxy to use and
// how to sign in to it is decided above this layer.
//
// Thread-safety: system_proxy_for may be called from any thread, many at
// once; on Linux the calls take turns on one libproxy factory held for the
// life of the process.
#pragma once

#include <string>

#include "base/status.h"

namespace platform {

struct SystemProxy {
  std::string proxies;  // "" = direct; else a list as Windows writes it: "host:port",
                        // "http=h:p;https=h:p", or entries "scheme://host:port" separated by ";"
                        // (from the proxy variables these may carry "user:password@")
  std::string bypass;   // Windows' bypass list ("<local>;*.corp"), "" on Linux
  // Not ok when no answer could be had: FailureKind::pac_unreachable or
  // pac_failed. When ok, its message may still say why the answer is
  // direct, for people.
  Status status;
};

// The proxy the system gives for a request to `url`. Blocks (a PAC or WPAD run may take seconds).
//
// On Windows a PAC file that cannot be fetched gives pac_unreachable and one
// that fails to run pac_failed, both with `proxies` empty; when automatic
// detection finds no script, the fixed proxy of Internet Options (or none)
// holds, as it does for Windows itself. libproxy reports no PAC failure: on
// Linux `status` is always ok and a failed lookup means direct.
SystemProxy system_proxy_for(const std::string& url);

}  // namespace platform
