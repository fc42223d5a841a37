/*
 * Decides whether an output path may be written, by looking at what is there now and changing
 * nothing. CheckOutput() goes from the cheap questions to the costly one: folder, same file as an
 * input, spool, and last the content, read from both ends of the file. The first match is the
 * answer, so an input that is also a record file is reported as an input.
 */
#include "records/OutputFile.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace tamberlow::records {
namespace {

namespace fs = std::filesystem;

// As much of a file's beginning, and of its end, as is read to tell a record file: its first
// records, or its last ones.
constexpr std::size_t kFileStartLimit = 64 * 1024;

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsSpool(const fs::path& target) {
    std::error_code error;
    fs::path bookmark = target;
    // Appended, not put in place of the extension: "a.jsonl" is looked up as "a.jsonl.forwarded".
    // Taking the last extension off below reverses this.
    bookmark += ".forwarded";
    if (fs::exists(bookmark, error)) {
        return true;
    }
    // The bookmark itself: "<spool>.forwarded" beside its spool.
    if (target.extension() == ".forwarded") {
        fs::path spool = target;
        spool.replace_extension();
        return fs::exists(spool, error);
    }
    return false;
}

}  // namespace

std::string PathText(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool LooksLikeRecordFile(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() != '{') {
            continue;
        }
        // A record's line begins with its version; a torn one (a power cut in its write)
        // begins so as well.
        if (TrimBlanks(line.substr(1)).starts_with("\"v\"")) {
            // This test comes before the parser because a torn line would fail to parse; the
            // parser then finds a "v" that is not the first key.
            return true;
        }
        // With `false`, bad JSON gives a discarded value instead of an exception, and the search
        // goes on to the next line.
        const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        if (!json.is_discarded() && json.is_object() && json.contains("v")) {
            return true;
        }
    }
    return false;
}

OutputConflict CheckOutput(const fs::path& target, const std::vector<fs::path>& inputs) {
    std::error_code error;
    const fs::file_status status = fs::status(target, error);
    if (fs::is_directory(status)) {
        return OutputConflict::Folder;
    }
    // A target that does not exist has no identity and skips the loop; an input that cannot be
    // looked at gives nullopt, which never equals the target's.
    if (const std::optional<FileIdentity> identity = FileIdentityOf(target)) {
        for (const fs::path& input : inputs) {
            if (FileIdentityOf(input) == identity) {
                return OutputConflict::IsAnInput;
            }
        }
    }
    fs::path real = target;
    if (fs::is_symlink(target, error)) {
        real = fs::weakly_canonical(target, error);
    }
    // A bookmark may lie beside the link or beside the file it points to, so both paths are tried.
    if (IsSpool(target) || IsSpool(real)) {
        return OutputConflict::Spool;
    }
    // Only regular files are read, as reading a pipe would take data out of it.
    if (fs::is_regular_file(status) &&
        (LooksLikeRecordFile(ReadFileStart(target, kFileStartLimit)) ||
         LooksLikeRecordFile(ReadFileEnd(target, kFileStartLimit)))) {
        return OutputConflict::RecordFile;
    }
    return OutputConflict::None;
}

}  // namespace tamberlow::records
