#pragma once
// Where a line may break inside a word. Chinese and Japanese are written
// without spaces, so a line of them breaks between any two characters, except
// before closing marks and small kana and after opening marks, as those
// scripts are set. Thai, Lao, Myanmar and Khmer are written without spaces
// between words too; a line of them breaks between the words a dictionary
// finds. Every other word breaks only at its spaces.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline::captions {

// The pieces of `word` between its break points, in order; a word without
// break points is one piece.
std::vector<std::string> break_word(std::string_view word);

// The pieces of one word filled greedily into lines of at most `max_px`
// (`width` measures a piece); a piece wider than that stands alone.
std::vector<std::string> wrap_pieces(const std::vector<std::string>& pieces,
                                     const std::function<double(std::string_view)>& width, double max_px);

}  // namespace pipeline::captions
