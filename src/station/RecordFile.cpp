/*
 * Keeps attempt records as lines of JSON in a file that is only appended to, and reads them back.
 * Open makes sure the file ends at a line boundary, and Append then adds one line per record under
 * a mutex. Reading needs no open RecordFile: ReadRecordFile loads the whole file and hands it to
 * ReadRecordText, which sorts the lines into records, damaged lines and a torn end.
 */
#include "station/RecordFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tamberlow::station {

RecordFile::RecordFile(std::string path, std::unique_ptr<AppendFile> file)
    : m_path(std::move(path)), m_file(std::move(file)) {}

std::unique_ptr<RecordFile> RecordFile::Open(const std::string& path, std::string& error) {
    std::unique_ptr<AppendFile> file = AppendFile::Open(path, error);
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
    // Built before the lock is taken, so threads wait for each other only during the append
    // itself.
    const std::string line = ToJsonLine(record) + "\n";
    std::lock_guard lock(m_mutex);
    return m_file->AppendDurably(line, error);
}

RecordFileContents ReadRecordText(std::string_view text) {
    RecordFileContents contents;
    contents.opened = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(0, end);
        // Without a line feed, end is npos and end + 1 wraps to 0: nothing would be removed and
        // the loop would not end.
        text.remove_prefix(last ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);  // a file that passed through a Windows editor
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            continue;
        }
        // A last line without its line feed still counts as a record when it parses; it is torn
        // only when it does not.
        if (std::optional<AttemptRecord> record = ParseJsonLine(line)) {
            contents.records.push_back(std::move(*record));
        } else if (last) {
            contents.tornLastLine = true;
        } else {
            ++contents.damagedLines;
        }
    }
    return contents;
}

RecordFileContents ReadRecordFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        RecordFileContents contents;
        contents.error = path + ": " + std::strerror(errno);
        return contents;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        RecordFileContents contents;
        contents.error = path + ": cannot read";
        return contents;
    }
    return ReadRecordText(text.str());
}

}  // namespace tamberlow::station
