#pragma once
// Words the user censors in the editor, remembered as suggestions (table
// censor_word). A word is its own key, compared without regard to the case
// of A to Z.
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "error/error.hpp"

namespace store::censor_word {

using error::Result;

inline constexpr int kSuggestionLimit = 100;

// At most 100 words, most used first, then most recently used.
Result<std::vector<std::string>> list_most_used(db::Db& db);
// Counts each non-blank word (trimmed) once more; a new word starts at 1.
Result<void> remember(db::Db& db, const std::vector<std::string>& words);
// Removes the trimmed word; an unknown word is no error.
Result<void> forget(db::Db& db, std::string_view word);

}  // namespace store::censor_word
