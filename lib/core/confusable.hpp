// Text that looks like other text: invisible characters and the confusable
// skeleton of Unicode's security mechanisms (UTS #39, through ICU).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

// The Default_Ignorable_Code_Point property: characters shown as nothing
// (U+00AD, U+200B..U+200F, U+2060..U+206F, U+FEFF, variation selectors ...).
bool is_default_ignorable(char32_t c) noexcept;

// The confusable skeleton (UTS #39 section 4): texts that look alike, such
// as "alice" and "\u0430lice" (a Cyrillic a), have the same skeleton. None
// for text that is not UTF-8.
std::optional<std::string> confusable_skeleton(std::string_view s);

// The NFKC case fold of `s` (compatibility forms as what they stand for:
// U+00A0 and the other wide blanks as a space, full-width letters as
// letters; small letters). None for text that is not UTF-8.
std::optional<std::string> nfkc_casefold(std::string_view s);

// The skeleton addresses are compared by: the confusable skeleton of the
// text's NFKC case fold, so that compatibility forms (full-width "\uFF42ob",
// ligatures, circled letters) and letter case look like what they stand
// for, without the combining marks left on ASCII letters ("bob" with
// U+0332 looks like "bob"). None for text that is not UTF-8.
std::optional<std::string> address_skeleton(std::string_view s);

// The same skeleton of the text in capitals (the NFKC case fold upper-cased):
// a letter whose small form looks like no Latin letter can have a capital
// that does (Cyrillic "\u0432" and "\u0412", Greek "\u03ba" and "\u039a"),
// so "\u0432ob", which can be written "\u0412OB", looks like "bob" here.
// Two addresses look alike when either skeleton is the same. None for text
// that is not UTF-8.
std::optional<std::string> address_capital_skeleton(std::string_view s);

// A character that shows as a blank although it is neither white space nor
// default-ignorable (U+2800 BRAILLE PATTERN BLANK).
bool is_visible_blank(char32_t c) noexcept;

}  // namespace mirvak::core
