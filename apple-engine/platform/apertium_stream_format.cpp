#include "apple-engine/platform/apertium_stream_format.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace norvi::engine {
namespace {

std::string utf8(char32_t c) {
    std::string bytes;
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes += static_cast<char>(0xE0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
    return bytes;
}

constexpr std::string_view whiteSpace = " \t\n\r\f\v";
constexpr std::string_view reserved = "\\[]^$/@<>{}";

// Code points apertium cannot carry, even in a blank block, with their UTF-8 bytes: NUL ends a
// request in null-flush mode, and U+FFFF makes apertium end the request early (found by
// putting every code point through the eng-spa pair, alone and among words). They go through
// as "&#<decimal>;" in a blank block, which no blank of ours otherwise holds, and are put back
// from there.
constexpr std::pair<char32_t, std::string_view> carried[] = {
    {0, std::string_view("\0", 1)},
    {0xFFFF, "\xEF\xBF\xBF"},
};

// Code points apertium takes as part of a word: it ignores the soft hyphen and reads the
// apostrophes U+2019 and U+02BC as "'". Between two word characters ("don’t") they are left
// to it; anywhere else they belong to no word, and are carried round it like the others.
constexpr std::pair<char32_t, std::string_view> partOfWords[] = {
    {0xAD, "\xC2\xAD"},
    {0x2019, "\xE2\x80\x99"},
    {0x2BC, "\xCA\xBC"},
};

// The length of the code point of `list` at the start of `text` (its UTF-8 bytes), or 0.
template <std::size_t size>
std::size_t lengthOf(const std::pair<char32_t, std::string_view> (&list)[size],
                     std::string_view text, char32_t* codePoint = nullptr) {
    for (const auto& [c, bytes] : list) {
        if (text.substr(0, bytes.size()) == bytes) {
            if (codePoint != nullptr)
                *codePoint = c;
            return bytes.size();
        }
    }
    return 0;
}

// Whether the character at `index` is blank whatever its neighbours: white space and "~"
// (both kept in blank blocks, as apertium's txt deformatter does: its postgenerator would eat
// a "~" among words) and the carried code points; its length then, else 0.
std::size_t alwaysBlankLength(std::string_view text, std::size_t index) {
    const char c = text[index];
    if (whiteSpace.find(c) != std::string_view::npos || c == '~')
        return 1;
    return lengthOf(carried, text.substr(index));
}

bool isWordCharacterAt(std::string_view text, std::size_t index) {
    return index < text.size() && alwaysBlankLength(text, index) == 0 &&
           lengthOf(partOfWords, text.substr(index)) == 0;
}

// The length of the blank character at `index`, or 0 for a character of a word.
std::size_t blankLength(std::string_view text, std::size_t index) {
    if (const std::size_t length = alwaysBlankLength(text, index))
        return length;
    const std::size_t length = lengthOf(partOfWords, text.substr(index));
    if (length == 0)
        return 0;
    if (index == 0)
        return length;
    // The start of the character before it (a UTF-8 continuation byte is 10xxxxxx).
    std::size_t previous = index - 1;
    while (previous > 0 && (static_cast<unsigned char>(text[previous]) & 0xC0) == 0x80)
        --previous;
    const bool insideWord =
        isWordCharacterAt(text, previous) && isWordCharacterAt(text, index + length);
    return insideWord ? 0 : length;
}

std::string blankBlock(std::string_view blank) {
    std::string block = "[";
    for (std::size_t index = 0; index < blank.size();) {
        char32_t c = 0;
        std::size_t length = lengthOf(carried, blank.substr(index), &c);
        if (length == 0)
            length = lengthOf(partOfWords, blank.substr(index), &c);
        if (length > 0) {
            block += "&#" + std::to_string(static_cast<std::uint32_t>(c)) + ";";
            index += length;
        } else {
            block += blank[index++];
        }
    }
    return block + "]";
}

// A blank block's contents as the text had them: the carried code points put back.
std::string blankText(std::string_view content) {
    std::string text;
    for (std::size_t index = 0; index < content.size();) {
        const std::size_t end = content.substr(index, 2) == "&#"
                                    ? content.find_first_not_of("0123456789", index + 2)
                                    : std::string_view::npos;
        if (end != std::string_view::npos && content[end] == ';' && end > index + 2 &&
            end - index < 10) {
            text += utf8(static_cast<char32_t>(
                std::stoul(std::string(content.substr(index + 2, end - index - 2)))));
            index = end + 1;
        } else {
            text += content[index++];
        }
    }
    return text;
}

// One unit of apertium's output: a character (escaped or not, a byte of UTF-8), a space, or a
// blank block's contents.
struct Piece {
    enum class Kind { character, escaped, space, blank } kind;
    char character = 0;
    std::string blank{};
};

// Nothing when the output does not end with the end mark (and the text's last blank block):
// apertium's answer was cut short.
std::optional<std::vector<Piece>> readPieces(std::string_view output) {
    std::vector<Piece> pieces;
    pieces.reserve(output.size());
    std::optional<std::size_t> endMark;  // how many pieces came before it
    for (std::size_t index = 0; index < output.size();) {
        const char c = output[index];
        if (c == '\\' && index + 1 < output.size()) {
            pieces.push_back({Piece::Kind::escaped, output[index + 1]});
            index += 2;
        } else if (c == '[') {
            std::string content;
            ++index;
            while (index < output.size() && output[index] != ']') {
                if (output[index] == '\\' && index + 1 < output.size())
                    ++index;
                content += output[index++];
            }
            ++index;
            const bool isEndMark = content.empty() && !pieces.empty() &&
                                   pieces.back().kind == Piece::Kind::character &&
                                   pieces.back().character == '.';
            if (isEndMark) {
                pieces.pop_back();
                endMark = pieces.size();
            } else if (!content.empty()) {
                pieces.push_back({Piece::Kind::blank, 0, blankText(content)});
            }
        } else {
            pieces.push_back({c == ' ' ? Piece::Kind::space : Piece::Kind::character, c});
            ++index;
        }
    }
    if (!endMark || pieces.size() - *endMark > 1 ||
        (pieces.size() > *endMark && pieces.back().kind != Piece::Kind::blank)) {
        return std::nullopt;
    }
    return pieces;
}

}  // namespace

std::optional<std::string> apertiumInput(std::string_view text) {
    // The text as runs of word characters and of blank ones.
    std::vector<std::pair<bool, std::string_view>> runs;  // blank?, characters
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = blankLength(text, index);
        const bool blank = length > 0;
        const std::size_t step = blank ? length : 1;
        if (!runs.empty() && runs.back().first == blank) {
            runs.back().second = text.substr(runs.back().second.data() - text.data(),
                                             runs.back().second.size() + step);
        } else {
            runs.emplace_back(blank, text.substr(index, step));
        }
        index += step;
    }
    if (runs.empty() || (runs.size() == 1 && runs.front().first))
        return std::nullopt;
    std::string input;
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const auto& [blank, characters] = runs[index];
        if (!blank) {
            for (const char c : characters) {
                if (reserved.find(c) != std::string_view::npos)
                    input += '\\';
                input += c;
            }
        } else if (index + 1 == runs.size()) {
            input += ".[]" + blankBlock(characters);
            return input;
        } else {
            const bool between = index > 0;
            input += between && characters == " " ? std::string(" ") : blankBlock(characters);
        }
    }
    return input + ".[]";
}

std::optional<std::string> apertiumOutput(std::string_view output, std::string_view original) {
    const auto isMark = [&](const Piece& piece) {
        if (piece.kind != Piece::Kind::character)
            return false;
        const char c = piece.character;
        return c == '@' || ((c == '#' || c == '*') && original.find(c) == std::string_view::npos);
    };
    const std::optional<std::vector<Piece>> read = readPieces(output);
    if (!read)
        return std::nullopt;
    const std::vector<Piece>& pieces = *read;
    std::string text;
    bool afterWord = false;  // the last piece written was part of a word
    bool space = false;      // a space is owed before the next word (none at either end)
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        const Piece& piece = pieces[index];
        switch (piece.kind) {
            case Piece::Kind::space:
                space = space || afterWord;
                afterWord = false;
                break;
            case Piece::Kind::blank:
                space = false;
                afterWord = false;
                text += piece.blank;
                break;
            case Piece::Kind::character:
            case Piece::Kind::escaped: {
                const bool nextIsWord = index + 1 < pieces.size() &&
                                        (pieces[index + 1].kind == Piece::Kind::character ||
                                         pieces[index + 1].kind == Piece::Kind::escaped);
                if (!afterWord && nextIsWord && isMark(piece))
                    break;
                if (space)
                    text += ' ';
                space = false;
                afterWord = true;
                text += piece.character;
                break;
            }
        }
    }
    return text;
}

}  // namespace norvi::engine
