// Fuzz target: the spool's bookmark ("<spool>.forwarded"), which any program or a torn write
// may have left. Whatever the bytes, the parser returns a bookmark or none without crashing;
// a bookmark it returns has no negative offset or line count, and written back it reads
// back the same (so a forwarder never moves to a place it did not read).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "station/SpoolBookmark.h"

const char* const tamberlow::fuzz::kFuzzTarget = "bookmark";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberlow::station;
    using tamberlow::fuzz::Expect;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<SpoolBookmark> bookmark = ParseSpoolBookmark(text);
    if (!bookmark) {
        return 0;
    }
    Expect(bookmark->offset >= 0 && bookmark->lines >= 0, "a negative offset or line count");
    const std::optional<SpoolBookmark> again = ParseSpoolBookmark(FormatSpoolBookmark(*bookmark));
    Expect(again.has_value(), "a bookmark written back does not read");
    Expect(*again == *bookmark, "a bookmark written back reads otherwise");
    return 0;
}
