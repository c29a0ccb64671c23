#include "lib/error_reply.hpp"

namespace lib::error_reply {

// Until the user-message catalogue is in place the payload carries the
// message key (or the technical text) untranslated.
nlohmann::ordered_json payload(const error::AppError& e) {
  nlohmann::ordered_json out;
  out["message"] = e.msg.key.empty() ? e.text : e.msg.key;
  out["support"] = e.kind == error::ErrorKind::Internal;
  return out;
}

}  // namespace lib::error_reply
