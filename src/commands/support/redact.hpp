#pragma once
// What leaves this computer for the support service is redacted first: links
// and file paths (the recent-errors rules), the installation's own secrets
// wherever they appear, anything shaped like a key or a token (the token after
// a "Bearer" or "Basic" scheme, a value after "key=", "token:", "password=" and
// the like, "sk-" keys, cloud access key ids, long runs of letters and digits),
// e-mail addresses, and the user's name as a whole word.
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace commands::support {

struct Redactor {
  std::vector<std::string> secrets;  // exact texts, removed wherever they appear
  std::vector<std::string> names;    // whole words, in any case
  std::string apply(std::string_view text) const;
};

// The login name, the account's full name (and its parts), $USER and $LOGNAME.
std::vector<std::string> user_names();

// The redactor for this installation: its stored cloud API key and the extra
// secrets (the support token), and the user's names.
Redactor outgoing_redactor(db::Db& db, const std::vector<std::string>& extra_secrets);

}  // namespace commands::support
