/*
 * Turns the text of a job file into a Job, or into one error that says where it went wrong.
 * ReadJobFile loads the text and works out the folder for relative paths, then hands both to
 * ParseJob, which goes line by line and stops at the first refusal. Checks on the text as a whole
 * come before those on single lines, and the two required keys are looked for after the last line,
 * since keys may come in any order. ReadsAsJob shares the splitting and trimming but judges a text
 * by its first meaningful line alone.
 */
#include "station/JobFile.h"

#include <algorithm>
#include <filesystem>

#include "download/FilePath.h"
#include "records/DatabaseUri.h"
#include "records/TextFile.h"

namespace tamberlow::station {
namespace {

// The result is a view into the caller's text, not a copy; ParseJob relies on that when it
// subtracts raw.data() to find a column. Dropping '\r' takes care of CR LF line ends, and a text
// of blanks alone comes out empty.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Upper-case digits fail here, so ParseJob lowers A-F before it asks.
bool IsSha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool IsKey(std::string_view key) {
    return key == "image" || key == "sha256" || key == "slot-names" || key == "record" ||
           key == "operator";
}

// "C:\fw\a.hex" as Explorer's "Copy as path" gives it, or 'a.hex' as a shell would take it.
bool IsQuoted(std::string_view value) {
    // The size test keeps a lone quote mark from counting as both the opening and the closing one.
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
           value.back() == value.front();
}

std::string Resolve(const std::string& folder, std::string_view path) {
    const std::filesystem::path given = PathFromUtf8(path);
    // With folder "/srv/jobs", "a.hex" becomes "/srv/jobs/a.hex"; an absolute path comes back
    // exactly as written.
    if (folder.empty() || given.is_absolute()) {
        return std::string(path);
    }
    return Utf8FromPath(PathFromUtf8(folder) / given);
}

}  // namespace

std::optional<Job> ParseJob(std::string_view text, const std::string& folder,
                            std::string& error) {
    if (text.size() > kJobFileLimit) {
        error = "longer than " + std::to_string(kJobFileLimit / 1024) + " KiB";
        return std::nullopt;
    }
    // Runs on the whole text, comment lines included, before the loop gets to skip them.
    if (const std::string bad = records::CheckPlainText(text); !bad.empty()) {
        error = bad;
        return std::nullopt;
    }
    Job job;
    bool seenOperator = false;
    int number = 0;
    for (const std::string_view raw : records::SplitLines(text)) {
        // Counted before the skip below, so that blank and comment lines keep the number in step
        // with what an editor shows.
        ++number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return fail("not \"key = value\"");
        }
        const std::string_view keyText = Trim(line.substr(0, equals));
        const std::string_view valueText = Trim(line.substr(equals + 1));
        const std::string key(keyText);
        const std::string value(valueText);
        // A character or quotes that no one sees as part of a path or a name would make it
        // name another file: refused where it stands.
        const auto failAt = [&](const std::string& columnAndWhy) {
            error = "line " + std::to_string(number) + ", " + columnAndWhy;
            return std::nullopt;
        };
        if (const std::string unseen = records::CheckFieldEnds(raw, keyText, "the key");
            !unseen.empty()) {
            return failAt(unseen);
        }
        if (value.empty()) {
            return fail(key + " has no value");
        }
        if (const std::string unseen = records::CheckFieldEnds(raw, valueText, key);
            !unseen.empty()) {
            return failAt(unseen);
        }
        // Limited to known keys so that a mistyped one is reported as such: `imge = "a.hex"` falls
        // through to the unknown key message instead of a complaint about quotes.
        if (IsKey(key) && IsQuoted(value)) {
            // valueText still points into raw, so the difference is the value's byte offset in the
            // untrimmed line, indentation included.
            const int column = records::ColumnAt(raw, std::size_t(valueText.data() - raw.data()));
            return failAt("column " + std::to_string(column) + ": " + key +
                          " is in quotes: the value is the rest of the line as written, spaces "
                          "included; write it without them");
        }
        // An empty field stands for "not given yet". That holds because empty values were refused
        // above; without that check a repeated key could slip through.
        const auto once = [&](std::string& field, std::string given) -> bool {
            if (!field.empty()) {
                return false;
            }
            field = std::move(given);
            return true;
        };
        if (key == "image") {
            if (!once(job.image, Resolve(folder, value))) return fail("image is given twice");
        } else if (key == "sha256") {
            std::string lower = value;
            // Folds A-F alone, so other letters stay as they are and fail IsSha256. The stored
            // digest is then lower case however the file spells it.
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
            if (!IsSha256(lower)) return fail("sha256 is not 64 hex digits");
            if (!once(job.sha256, lower)) return fail("sha256 is given twice");
            job.sha256Line = number;
        } else if (key == "slot-names") {
            if (!once(job.slotNames, Resolve(folder, value))) {
                return fail("slot-names is given twice");
            }
        } else if (key == "record") {
            if (const std::string_view why = records::DestinationRefusal(value, folder);
                !why.empty()) {
                return fail("record: " + std::string(why));
            }
            // Each kind of destination has its own field, so a file and a database may both be
            // given, in either order, but not two of one kind. The URI is kept as written; only a
            // file path is joined to the folder.
            const bool database = records::IsDatabaseUri(value);
            if (database ? !once(job.recordDatabase, value)
                         : !once(job.record, Resolve(folder, value))) {
                return fail(database ? "a second postgresql:// record destination"
                                     : "a second record file");
            }
        } else if (key == "operator") {
            if (seenOperator) return fail("operator is given twice");
            seenOperator = true;
            job.operatorName = value;
        } else {
            return fail("unknown key \"" + key +
                        "\" (image, sha256, slot-names, record, operator)");
        }
    }
    // Still empty here means that no line gave the key, since a line with an empty value has
    // already ended the parse.
    if (job.image.empty()) {
        error = "no image (image = FILE)";
        return std::nullopt;
    }
    if (job.sha256.empty()) {
        error = "no sha256 (sha256 = the image's 64 hex digits): a job is locked to one image";
        return std::nullopt;
    }
    return job;
}

std::optional<Job> ReadJobFile(const std::string& path, std::string& error) {
    std::string text;
    if (!records::ReadSmallTextFile(path, kJobFileLimit, text, error)) {
        error = path + ": " + error;
        return std::nullopt;
    }
    // "jobs/a.job" gives "jobs". A bare "a.job" gives "", with which Resolve leaves relative paths
    // as they are, to be taken from the working directory.
    const std::string folder = Utf8FromPath(PathFromUtf8(path).parent_path());
    std::optional<Job> job = ParseJob(text, folder, error);
    if (!job) {
        error = path + ": " + error;
    }
    return job;
}

bool ReadsAsJob(std::string_view text) {
    for (const std::string_view raw : records::SplitLines(text)) {
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        // The loop ends here on the first line with content. The test for an empty key is needed
        // because all_of is true for an empty range, which would let "= x" pass.
        return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
        });
    }
    return false;
}

}  // namespace tamberlow::station
