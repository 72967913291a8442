/*
 * Builds answers as fresh Response values, with errors going through the JSON builder.
 */
#include "api/message.h"

#include <utility>

Response respond_json(const json& value) {
  Response r;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = json_dump(value);
  return r;
}

Response respond_text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=UTF-8"}};
  // For 204 the text is dropped but Content-Type stays.
  if (status != 204) r.body = std::move(text);
  return r;
}

Response respond_error(unsigned status, std::string mensaje) {
  Response r = respond_json(json{{"error", std::move(mensaje)}});
  // Replaces the default 200 that respond_json leaves.
  r.status = status;
  return r;
}
