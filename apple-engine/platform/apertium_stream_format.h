#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvi::engine {

// Plain text in and out of apertium's stream format, the job of its "txt" deformatter and
// reformatter, done here because that deformatter does not pass the NUL that ends each
// translation in null-flush mode.

// The text as apertium reads it: the characters its stream format reserves (\ [ ] ^ $ / @ <
// > { }) escaped with a backslash, and every stretch of blank characters other than one space
// between words kept verbatim as a blank block ("[\n\n]"), as apertium's txt deformatter hands
// it on. Blank characters are white space, "~" (apertium's postgenerator would eat it among
// words), the code points apertium cannot carry (NUL, which ends a request, and U+FFFF) and,
// outside a word, the soft hyphen and the apostrophes U+2019 and U+02BC (which apertium would
// drop or change); these go into the blank block as "&#<decimal>;". The end of the text is
// marked with ".[]" (which also makes apertium finish its last word). Nothing when the text has
// no word to translate.
std::optional<std::string> apertiumInput(std::string_view text);

// apertium's answer as plain text: escapes and blank blocks undone (the carried code points
// put back), the end mark removed, runs of spaces it made squeezed to one (and dropped at
// either end and next to a blank block), and its marks for words it could not translate (a
// leading @, or a leading # or * when the original text has none) removed. `original` is the
// text before apertiumInput(). Nothing when the answer does not end with the end mark (and the
// text's last blank block): apertium lost the rest of the text.
std::optional<std::string> apertiumOutput(std::string_view output, std::string_view original);

}  // namespace norvi::engine
