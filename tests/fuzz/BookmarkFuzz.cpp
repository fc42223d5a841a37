// Fuzz target: the spool's bookmark ("<spool>.forwarded"), which any program or a torn write
// may have left. Whatever the bytes, the parser returns a bookmark or none without crashing;
// a bookmark it returns has no negative offset or line count, and written back it reads
// back the same (so a forwarder never moves to a place it did not read). The reading that
// tells the file's forms apart agrees with the parser, and takes only the empty file for an
// empty one: any other text that is no bookmark says why (so its spool is never sent as if
// it had none).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "records/SpoolBookmark.h"

const char* const tamberlow::fuzz::kFuzzTarget = "bookmark";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberlow::records;
    using tamberlow::fuzz::Expect;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<SpoolBookmark> bookmark = ParseSpoolBookmark(text);
    const BookmarkReading reading = ReadSpoolBookmark(text);
    Expect((reading.form == BookmarkForm::Current) == bookmark.has_value() &&
               reading.bookmark == bookmark,
           "the reading and the parser disagree");
    Expect((reading.form == BookmarkForm::Empty) == text.empty(),
           "a text taken for an empty bookmark, or the empty one for a text");
    Expect((reading.form == BookmarkForm::Unreadable) == !reading.why.empty(),
           "an unreadable bookmark without a reason, or a reason for a readable one");
    if (!bookmark) {
        return 0;
    }
    Expect(bookmark->offset >= 0 && bookmark->lines >= 0, "a negative offset or line count");
    const std::optional<SpoolBookmark> again = ParseSpoolBookmark(FormatSpoolBookmark(*bookmark));
    Expect(again.has_value(), "a bookmark written back does not read");
    Expect(*again == *bookmark, "a bookmark written back reads otherwise");
    return 0;
}
