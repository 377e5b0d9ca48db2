// The English stemmer of the full-text analyser: the Porter2 suffix
// stripper (exceptional words, regions R1 and R2, steps 1a to 5). A word of
// at most two bytes, or holding any byte outside "a"-"z", is returned as it
// is, so digits, unfolded letters and other scripts are never stemmed.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::store::stem {

// The stem of one analysed (lower-cased, folded) word.
std::string stem(std::string_view word);

}  // namespace mirvak::store::stem
