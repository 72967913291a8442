#include "upload/verdict.h"

bool concerns_service(Verdict v) {
  switch (v) {
    case Verdict::unreachable:
    case Verdict::busy:
    case Verdict::key_refused:
    case Verdict::wrong_address:
    case Verdict::diverted:
      return true;
    case Verdict::delivered:
    case Verdict::refused:
    case Verdict::file_fault:
    case Verdict::unread:
      break;
  }
  return false;
}

Verdict verdict_of_status(uint16_t status, bool left_origin) {
  // A sign-in or portal page on another site answers for the network, not
  // for the service, whatever its status.
  if (left_origin) return Verdict::diverted;
  if (status >= 200 && status <= 299) return Verdict::delivered;
  switch (status) {
    case 401:
    case 403:
      return Verdict::key_refused;
    case 404:
      return Verdict::wrong_address;
    case 408:
    case 429:
    case 502:
    case 503:
    case 504:
      return Verdict::busy;
    default:
      break;
  }
  if (status >= 500 && status <= 599) return Verdict::file_fault;
  return Verdict::refused;
}
