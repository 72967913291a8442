// The words of every failure a user can meet, in one table: what happened,
// where, and what the user can do or what the program does next. The
// library's or the system's own words follow in parentheses, never alone.
// Everything that varies (a host, a file, a folder, the time of the next
// try) comes in as values, so that a record, the page, the icon and its
// notifications all say a failure the same way.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

// A failure as the user must tell it apart, whatever layer met it.
enum class Trouble : uint8_t {
  // No answer from the service.
  refused,       // nobody answers at the address (refused or unreachable)
  name_unknown,  // the host name is not known
  timed_out,
  broken,              // the connection broke without an answer
  bad_answer,          // what came back is no HTTP answer
  too_many_redirects,  // the service's address leads round and round
  bad_address,         // the service's address is not a URL we can use
  bad_request,         // the key or a header cannot go in a request
  // The secure connection.
  tls_untrusted,  // the certificate's root is trusted nowhere here
  tls_expired,    // out of its dates
  tls_name,       // made out for another name
  tls_handshake,
  // The proxy.
  proxy_address,  // the proxy's address in the settings is not one
  proxy_unknown,
  proxy_unreachable,
  proxy_sign_in_wanted,   // 407 and no sign-in given
  proxy_sign_in_refused,  // 407 to the sign-in given
  proxy_refused,          // the proxy refused to open the way to the service
  pac_unreachable,
  pac_failed,
  // The service answered, but not with a verdict on the file.
  key_refused,    // 401, 403
  busy,           // 408, 429, 502, 504
  unavailable,    // 503
  service_fault,  // another 5xx on this file
  wrong_address,  // 404 at both addresses
  diverted,       // a sign-in or portal page of the network answered
  // The program's own settings, files and folders.
  no_key,  // no API key is saved
  file_unreadable,
  folder_missing,
  folder_not_folder,
  folder_unreadable,
  folder_blocked,     // a file stands where uploaded/ or rechazados/ must be (`file`)
  folder_not_filing,  // uploaded/ (`file`) cannot be made in the folder
  not_moved,          // a sent file could not be moved to uploaded/ or rechazados/
  not_saved,          // a settings file could not be written
};

// What varies between two failures of one kind; each row uses the values
// it needs and ignores the rest.
struct TroubleFacts {
  std::string host = {};      // of the service, or of the proxy: "marbo.example" or "host:port"
  std::string file = {};      // the file it concerns
  std::string folder = {};    // the folder it concerns, or where a file was to go
  std::string subject = {};   // the root nobody trusts
  std::string next_try = {};  // "14:05" when the program tries again by itself at that time
  bool again = false;         // the program tries again by itself, at its next try
  bool set_aside = false;     // the program gave up on the file and set it aside
  std::string detail = {};    // the library's, the system's or the service's words
  uint16_t http = 0;          // the status of the answer, when one came
  bool system_roots = false;  // the system's roots are trusted already
};

struct TroubleText {
  std::string what;  // what happened, where: a phrase, lower-case first, no full stop
  std::string todo;  // what to do, or what comes next: whole sentences; may be empty
};

TroubleText trouble_text(Trouble t, const TroubleFacts& facts);

// What the program does next about a file that waits for the service:
// "Se reintentará a las 14:05."; "" when it is the user's to send again.
std::string trouble_retry(const TroubleFacts& facts);

// The whole message: "What happened. What to do. (detail)".
std::string trouble_message(Trouble t, const TroubleFacts& facts);
// The same, lower-case first, to follow words of the caller's ("No se
// puede vigilar: la carpeta … no existe. …").
std::string trouble_phrase(Trouble t, const TroubleFacts& facts);

// The trouble that a failure of the HTTP client or of the system is. A
// failure that is no trouble of the way to the service (FailureKind::os,
// none) is the file that could not be read.
Trouble trouble_of(FailureKind kind);

// `text` with its first letter a capital: the phrases start with an ASCII
// letter.
std::string sentence_start(std::string text);
