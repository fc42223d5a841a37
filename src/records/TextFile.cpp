#include "records/TextFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "download/FilePath.h"
#include "records/OutputFile.h"

namespace tamberlow::records {

bool ReadSmallTextFile(const std::string& path, std::size_t limit, std::string& text,
                       std::string& error) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        error = errno != 0 ? std::strerror(errno) : "cannot open it";
        return false;
    }
    text.clear();
    errno = 0;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit) {
            error = "longer than " + std::to_string(limit / 1024) + " KiB";
            return false;
        }
    }
    if (in.bad()) {
        // A folder opens, and its read fails: the system says which.
        error =
            errno != 0 ? std::string("cannot read it: ") + std::strerror(errno) : "cannot read it";
        return false;
    }
    return true;
}

namespace {

std::string ByteText(unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("0x") + kHex[byte >> 4] + kHex[byte & 0x0f];
}

std::string CodePointText(std::uint32_t code) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "U+";
    for (int shift = code > 0xffff ? 20 : 12; shift >= 0; shift -= 4) {
        text += kHex[(code >> shift) & 0x0f];
    }
    return text;
}

// The code point of the UTF-8 sequence of `size` bytes at the start of `text` (checked
// UTF-8: CheckPlainText).
std::uint32_t Decode(std::string_view text, std::size_t size) {
    static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    std::uint32_t code = static_cast<unsigned char>(text[0]) & kLeadMask[size];
    for (std::size_t j = 1; j < size; ++j) {
        code = (code << 6) | (static_cast<unsigned char>(text[j]) & 0x3f);
    }
    return code;
}

// What an editor shows as blank space or as nothing, spaces and tabs aside; nullptr for any
// other character.
const char* UnseenName(std::uint32_t code) {
    switch (code) {
        case 0x00a0:
            return "a no-break space";
        case 0x00ad:
            return "a soft hyphen";
        case 0x1680:
            return "an ogham space mark";
        case 0x200b:
            return "a zero-width space";
        case 0x200c:
            return "a zero-width non-joiner";
        case 0x200d:
            return "a zero-width joiner";
        case 0x200e:
            return "a left-to-right mark";
        case 0x200f:
            return "a right-to-left mark";
        case 0x2028:
            return "a line separator";
        case 0x2029:
            return "a paragraph separator";
        case 0x202f:
            return "a narrow no-break space";
        case 0x205f:
            return "a medium mathematical space";
        case 0x2060:
            return "a word joiner";
        case 0x3000:
            return "an ideographic space";
        case 0x3164:
            return "a Hangul filler";
        case 0xffa0:
            return "a halfwidth Hangul filler";
        default:
            return code >= 0x2000 && code <= 0x200a ? "a typographic space" : nullptr;
    }
}

std::size_t SequenceSize(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

}  // namespace

int ColumnAt(std::string_view line, std::size_t at) {
    int column = 1;
    for (std::size_t k = 0; k < at && k < line.size(); ++k) {
        column += (static_cast<unsigned char>(line[k]) & 0xc0) != 0x80 ? 1 : 0;
    }
    return column;
}

std::optional<Unseen> FindUnseen(std::string_view text, UnseenWhere where) {
    for (std::size_t k = 0; k < text.size();) {
        // The last character's start: back over its continuation bytes.
        std::size_t at = k;
        if (where == UnseenWhere::Last) {
            at = text.size() - 1;
            while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
                --at;
        }
        const std::size_t size = SequenceSize(static_cast<unsigned char>(text[at]));
        if (at + size > text.size()) {
            return std::nullopt;  // not checked UTF-8: nothing to name
        }
        const std::uint32_t code = Decode(text.substr(at), size);
        if (const char* name = UnseenName(code); name != nullptr) {
            return Unseen{at, CodePointText(code) + " (" + name + ")"};
        }
        if (where != UnseenWhere::Anywhere) {
            return std::nullopt;
        }
        k = at + size;
    }
    return std::nullopt;
}

std::string CheckFieldEnds(std::string_view line, std::string_view field, std::string_view what) {
    const std::size_t start = static_cast<std::size_t>(field.data() - line.data());
    for (const UnseenWhere where : {UnseenWhere::First, UnseenWhere::Last}) {
        if (const std::optional<Unseen> unseen = FindUnseen(field, where)) {
            return "column " + std::to_string(ColumnAt(line, start + unseen->offset)) + ": " +
                   std::string(what) + (where == UnseenWhere::First ? " begins" : " ends") +
                   " with " + unseen->name + ", which an editor does not show";
        }
    }
    return {};
}

std::string CheckPlainText(std::string_view text) {
    if (StartsAsUtf16(text)) {
        // Notepad's "Unicode": each character two bytes, one of them often a NUL.
        return "line 1, column 1: " + std::string(kUtf16Text);
    }
    text = SkipByteOrderMark(text);
    int line = 1;
    int column = 1;  // in characters: a Hangul syllable is one column, as an editor shows it
    for (std::size_t k = 0; k < text.size(); ++column) {
        const auto byte = static_cast<unsigned char>(text[k]);
        const auto where = [&] {
            return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
        };
        if (byte < 0x80) {
            if (byte == '\n') {
                ++line;
                column = 0;
            } else if (byte == '\r') {
                // Only as the first half of CR LF: a lone CR (an old Mac line end, or one
                // pasted into a value) would hide the rest of its line from an editor.
                if (k + 1 < text.size() && text[k + 1] != '\n') {
                    return where() + "a carriage return (CR) without a line feed";
                }
            } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
                return where() + "a control character (" + ByteText(byte) + ")";
            }
            ++k;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, then continuation bytes only;
        // no overlong forms, no surrogates, nothing beyond U+10FFFF.
        const auto notUtf8 = [&] { return "not UTF-8 text (byte " + ByteText(byte) + ")"; };
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (byte >= 0xc2 && byte <= 0xdf) {
            length = 2;
            code = byte & 0x1f;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            length = 3;
            code = byte & 0x0f;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            length = 4;
            code = byte & 0x07;
        } else {
            return where() + notUtf8();
        }
        if (k + length > text.size()) {
            return where() + notUtf8();
        }
        for (std::size_t j = 1; j < length; ++j) {
            const auto next = static_cast<unsigned char>(text[k + j]);
            if ((next & 0xc0) != 0x80) {
                return where() + notUtf8();
            }
            code = (code << 6) | (next & 0x3f);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (length == 4 && (code < 0x10000 || code > 0x10ffff))) {
            return where() + notUtf8();
        }
        if (length == 2 && code <= 0x9f) {
            // A C1 control (U+0080 to U+009F: NEL, CSI): as unseen as a C0 one in an editor.
            return where() + "a control character (" + CodePointText(code) + ")";
        }
        if (code == 0xfeff) {
            // Two files joined (`type a.txt b.txt`): the second one's mark, invisible in an
            // editor, would become part of a key or a name.
            return where() + "a byte order mark (U+FEFF) inside the text";
        }
        k += length;
    }
    return {};
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    text = SkipByteOrderMark(text);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool WriteTextFileWhole(const std::string& path, const std::string& text, std::string& error) {
    const auto failed = [&](const std::string& why) {
        error = path + ": cannot write it: " + why;
        return false;
    };
    std::string why;
    const std::unique_ptr<OutputFile> out = OutputFile::Create(PathFromUtf8(path), why);
    if (!out) {
        return failed(why);
    }
    if (!out->Write(text, why) || !out->Commit(why)) {
        return failed(why);
    }
    return true;
}

}  // namespace tamberlow::records
