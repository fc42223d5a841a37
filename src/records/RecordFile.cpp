#include "records/RecordFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "download/FilePath.h"
#include "records/TextFile.h"

namespace tamberlow::records {

RecordFile::RecordFile(std::string path, std::unique_ptr<os::AppendFile> file)
    : m_path(std::move(path)), m_file(std::move(file)) {}

std::unique_ptr<RecordFile> RecordFile::Open(const std::string& path, std::string& error) {
    std::unique_ptr<os::AppendFile> file = os::AppendFile::Open(path, error);
    if (!file) {
        return nullptr;
    }
    // Left torn by a write that a power cut or a kill cut short: end it, or the next record
    // would be glued to it and lost with it.
    if (!file->EmptyOrEndsWith('\n') && !file->AppendDurably("\n", error)) {
        return nullptr;
    }
    return std::unique_ptr<RecordFile>(new RecordFile(path, std::move(file)));
}

bool RecordFile::Append(const AttemptRecord& record, std::string& error) {
    std::string line = ToJsonLine(record) + "\n";
    std::lock_guard lock(m_mutex);
    // An append cut short since the file was opened (a full disk, here or in another
    // program appending to it) left a torn line: end it in the same write, or this record
    // would be glued to it and lost with it.
    if (!m_file->EmptyOrEndsWith('\n')) {
        line.insert(0, 1, '\n');
    }
    return m_file->AppendDurably(line, error);
}

namespace {

// One line of a record file (its line feed taken off); `last`: no line feed ended it.
void TakeLine(std::string_view line, bool last, RecordFileContents& contents,
              const std::function<void(AttemptRecord&&)>& onRecord) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);  // a file that passed through a Windows editor
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
        return;
    }
    if (line.size() > kRecordLineLimit) {
        ++contents.damagedLines;  // no record is so long, torn or not
        return;
    }
    if (std::optional<AttemptRecord> record = ParseJsonLine(line)) {
        onRecord(std::move(*record));
    } else if (last) {
        contents.tornLastLine = true;
    } else {
        ++contents.damagedLines;
    }
}

}  // namespace

RecordFileContents ReadRecordText(std::string_view text) {
    text = SkipByteOrderMark(text);  // a file that passed through a Windows editor
    RecordFileContents contents;
    contents.opened = true;
    // Room for a record per line at once: the records of a million lines are not moved 20
    // times over as the vector grows.
    contents.records.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                             1);
    const auto keep = [&contents](AttemptRecord&& record) {
        contents.records.push_back(std::move(record));
    };
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const bool last = end == std::string_view::npos;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(last ? text.size() : end + 1);
        TakeLine(line, last, contents, keep);
    }
    return contents;
}

RecordFileContents ReadRecordFile(const std::string& path) {
    RecordFileContents contents;
    const auto keep = [&contents](AttemptRecord&& record) {
        contents.records.push_back(std::move(record));
    };
    RecordFileContents read = ReadRecordFile(path, keep);
    if (read.opened) {
        read.records = std::move(contents.records);
    }
    return read;
}

namespace {

// The lines of one piece of a record file, parsed on a thread of its own.
struct ParsedPiece {
    std::vector<AttemptRecord> records;
    int damagedLines = 0;
    bool tornLastLine = false;
    std::uint64_t end = 0;  // the offset just past the piece in its file
};

ParsedPiece ParsePiece(std::string text, bool endsFile) {
    ParsedPiece parsed;
    RecordFileContents counts;
    const auto keep = [&parsed](AttemptRecord&& record) {
        parsed.records.push_back(std::move(record));
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const bool unended = end == std::string_view::npos;
        TakeLine(rest.substr(0, end), unended && endsFile, counts, keep);
        rest.remove_prefix(unended ? rest.size() : end + 1);
    }
    parsed.damagedLines = counts.damagedLines;
    parsed.tornLastLine = counts.tornLastLine;
    return parsed;
}

}  // namespace

RecordFileContents ReadRecordFile(const std::string& path,
                                  const std::function<void(AttemptRecord&&)>& onRecord) {
    RecordFileContents contents;
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<std::FILE, Close> file(OpenFile(path, "rb"));
    if (!file) {
        contents.error = path + ": " + std::strerror(errno);
        return contents;
    }
    // A file ends; a device or a pipe may not (/dev/zero, a FIFO fed for ever): such an input
    // is read only as long as it keeps giving records.
    std::error_code statusError;
    const bool regular = std::filesystem::is_regular_file(PathFromUtf8(path), statusError);
    // Parsing the lines is most of a report's time: pieces of whole lines are parsed on
    // threads of their own, a few at a time, and their records handed to `onRecord` here, in
    // the file's order, so that the caller sees one thread and the file's order as before.
    // At most `inFlight` pieces are held at once, whatever the file's size.
    const std::size_t inFlight = std::max(2u, std::thread::hardware_concurrency()) + 1;
    std::deque<std::future<ParsedPiece>> parsing;
    std::uint64_t read = 0;           // bytes read so far
    std::uint64_t lastRecordEnd = 0;  // the end of the last piece delivered with a record
    std::uint64_t deliveredEnd = 0;   // the end of the last piece delivered
    bool anyRecord = false;
    const auto deliver = [&] {
        ParsedPiece parsed = parsing.front().get();
        parsing.pop_front();
        contents.damagedLines += parsed.damagedLines;
        contents.tornLastLine = contents.tornLastLine || parsed.tornLastLine;
        deliveredEnd = parsed.end;
        if (!parsed.records.empty()) {
            lastRecordEnd = parsed.end;
            anyRecord = true;
        }
        for (AttemptRecord& record : parsed.records) {
            onRecord(std::move(record));
        }
    };
    const auto parse = [&](std::string text, bool endsFile) {
        if (parsing.size() >= inFlight) {
            deliver();
        }
        // Held here as well as by the work, so that a thread that cannot be made leaves the
        // piece whole.
        auto piece = std::make_shared<std::string>(std::move(text));
        const std::uint64_t end = read;
        const auto work = [piece, endsFile, end] {
            ParsedPiece parsed = ParsePiece(std::move(*piece), endsFile);
            parsed.end = end;
            return parsed;
        };
        try {
            parsing.push_back(std::async(std::launch::async, work));
        } catch (const std::system_error&) {
            // No thread to be had (a process at its limit): the piece is parsed here, when
            // its turn comes.
            parsing.push_back(std::async(std::launch::deferred, work));
        }
    };
    // A read that fails part way (a folder, a disk's I/O error) is no end of the file: the
    // records after it would go missing without a word. Each piece is cut after its last
    // line feed; only a line not yet ended is carried over to the next piece, and only up to
    // kRecordLineLimit: a longer line is no record, and its bytes are passed over to its end
    // (`skipping`) and counted as one damaged line.
    constexpr std::size_t kPiece = 1024 * 1024;
    std::string pending;
    bool skipping = false;
    std::uint64_t skipStart = 0;  // where the line being passed over began
    std::vector<char> buffer(kPiece);
    std::size_t got = 0;
    bool endless = false;
    bool first = true;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        read += got;
        std::string_view piece(buffer.data(), got);
        if (std::exchange(first, false)) {
            if (StartsAsUtf16(piece)) {
                // Every line would be skipped as damaged: a report of no attempts.
                contents.error = path + ": " + std::string(kUtf16Text);
                return contents;
            }
            piece = SkipByteOrderMark(piece);  // a file that passed through a Windows editor
        }
        if (skipping) {
            const std::size_t feed = piece.find('\n');
            if (feed == std::string_view::npos) {
                piece = {};
            } else {
                skipping = false;
                ++contents.damagedLines;
                piece.remove_prefix(feed + 1);
            }
        }
        const std::size_t lastFeed = piece.rfind('\n');
        if (lastFeed == std::string_view::npos) {
            pending.append(piece);
        } else {
            std::string text = std::move(pending);
            text.append(piece.substr(0, lastFeed + 1));
            pending.assign(piece.substr(lastFeed + 1));
            parse(std::move(text), false);
        }
        if (pending.size() > kRecordLineLimit) {
            if (!skipping) {
                skipStart = read - pending.size();
            }
            pending.clear();
            pending.shrink_to_fit();
            skipping = true;
        }
        if (!regular) {
            // Bytes known to hold no record: the pieces delivered since the last record, or
            // a line being passed over.
            const std::uint64_t without =
                std::max(deliveredEnd - lastRecordEnd, skipping ? read - skipStart : 0);
            if (without > kStreamWithoutRecordLimit) {
                endless = true;
                break;
            }
        }
    }
    const bool failed = !endless && std::ferror(file.get()) != 0;
    const int readError = errno;
    if (!failed && !endless) {
        if (skipping) {
            ++contents.damagedLines;  // the last line, passed over: no record, torn or not
        } else if (!pending.empty()) {
            parse(std::move(pending), true);
        }
    }
    while (!parsing.empty()) {
        deliver();
    }
    if (endless) {
        contents.error =
            path + ": no record in " +
            (anyRecord ? "the " + std::to_string(kStreamWithoutRecordLimit >> 20) +
                             " MiB after its last one"
                       : "the first " + std::to_string(kStreamWithoutRecordLimit >> 20) + " MiB") +
            ", and it is no file that ends: not read further";
        return contents;
    }
    if (failed) {
        contents.error = path + ": cannot read: " + std::strerror(readError);
        return contents;
    }
    contents.opened = true;
    return contents;
}

}  // namespace tamberlow::records
