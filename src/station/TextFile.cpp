/*
 * Reads, checks, splits and replaces small text files. The steps are separate: reading enforces
 * only the size limit, so a caller that needs clean UTF-8 must run CheckPlainText on the result
 * itself. The byte order mark and line helpers return views into the caller's text and copy
 * nothing, so that text must stay alive and unchanged while they are used. Failures are reported
 * through return values and message strings.
 */
#include "station/TextFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "download/FilePath.h"

namespace tamberlow::station {

bool ReadSmallTextFile(const std::string& path, std::size_t limit, std::string& text,
                       std::string& error) {
    // Binary mode keeps the bytes as stored, so CR characters reach the caller on every platform.
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        error = errno != 0 ? std::strerror(errno) : "cannot open it";
        return false;
    }
    text.clear();
    char buffer[4096];
    // The last, short block makes read fail while gcount is still above zero. A 5000-byte file
    // gives 4096 bytes, then 904 with a failed read, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Tested after each block, so memory stays within the limit plus one buffer. A file of
        // exactly `limit` bytes is accepted.
        if (text.size() > limit) {
            error = "longer than " + std::to_string(limit / 1024) + " KiB";
            return false;
        }
    }
    // Reaching the end sets only the eof and fail bits; bad means a real read error.
    if (in.bad()) {
        error = "cannot read it";
        return false;
    }
    return true;
}

// Stops at the first fault. `k` always stands on the first byte of a character, and lines count
// from 1.
std::string CheckPlainText(std::string_view text) {
    int line = 1;
    for (std::size_t k = 0; k < text.size();) {
        const auto byte = static_cast<unsigned char>(text[k]);
        const std::string where = "line " + std::to_string(line) + ": ";
        if (byte < 0x80) {
            if (byte == '\n') {
                ++line;
            } else if ((byte < 0x20 && byte != '\t' && byte != '\r') || byte == 0x7f) {
                return where + "a control character";
            }
            ++k;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, then continuation bytes only;
        // no overlong forms, no surrogates, nothing beyond U+10FFFF.
        std::size_t length = 0;
        std::uint32_t code = 0;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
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
            return where + "not UTF-8 text";
        }
        // Must come before the loop, which reads up to `length` bytes from `k`.
        if (k + length > text.size()) {
            return where + "not UTF-8 text";
        }
        for (std::size_t j = 1; j < length; ++j) {
            const auto next = static_cast<unsigned char>(text[k + j]);
            if ((next & 0xc0) != 0x80) {
                return where + "not UTF-8 text";
            }
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC.
            code = (code << 6) | (next & 0x3f);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, which is overlong, and
        // F4 90 80 80 to 0x110000, past the end of Unicode.
        if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (length == 4 && (code < 0x10000 || code > 0x10ffff))) {
            return where + "not UTF-8 text";
        }
        k += length;
    }
    return {};
}

std::string_view WithoutByteOrderMark(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// "a\n" gives one line and "a\n\nb" gives three, the middle one empty. Empty text gives none, and
// a CR before the line feed stays in its line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool WriteTextFileWhole(const std::string& path, const std::string& text, std::string& error) {
    // Beside the target, so the rename stays within one directory.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(PathFromUtf8(temporary), std::ios::binary | std::ios::trunc);
        if (!out) {
            error = path + ": cannot write it: " + std::strerror(errno);
            return false;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing brings a delayed write error to light before the old file is replaced.
        out.flush();
        if (!out) {
            error = path + ": cannot write it";
            return false;
        }
    }
    // The inner block has closed the stream by now; Windows would refuse to rename a file still
    // open for writing.
    std::error_code code;
    std::filesystem::rename(PathFromUtf8(temporary), PathFromUtf8(path), code);
    if (code) {
        // The message is built before remove, which overwrites `code`.
        error = path + ": cannot write it: " + code.message();
        std::filesystem::remove(PathFromUtf8(temporary), code);
        return false;
    }
    return true;
}

}  // namespace tamberlow::station
