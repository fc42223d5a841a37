// The spool's bookmark: what it writes it reads back, and text that is not one whole
// bookmark of its form is no bookmark (the spool is then sent from its start).
#include <gtest/gtest.h>

#include "station/SpoolBookmark.h"

namespace tamberlow::station {
namespace {

TEST(SpoolBookmarkTest, WrittenBookmarkReadsBackAndAnythingElseIsNone) {
    SpoolBookmark bookmark;
    bookmark.destination = "postgresql://station@db:5433/레코드";
    bookmark.file = {2049, 18446744073709551615u};
    bookmark.offset = 9007199254740993;  // beyond a double's exact integers
    bookmark.lines = 17;
    bookmark.lastId = "3af4e8af-78e5-49ec-b4f7-c3201e21f983";
    const std::string text = FormatSpoolBookmark(bookmark);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(ParseSpoolBookmark(text), bookmark);
    bookmark.lastId.reset();
    EXPECT_EQ(ParseSpoolBookmark(FormatSpoolBookmark(bookmark)), bookmark);

    const std::string whole = FormatSpoolBookmark(bookmark);
    const char* const none[] = {
        "",
        "tamberlow-spool 1\n812\npostgresql://station:***@db/records\n",  // the older form
        R"({"tamberlow_spool":3,"destination":"d","file":{"device":1,"inode":2},"offset":0,"lines":0,"last_id":null})",
        R"({"tamberlow_spool":2,"destination":"d","file":{"device":1,"inode":2},"offset":-1,"lines":0,"last_id":null})",
        R"({"tamberlow_spool":2,"destination":"d","file":{"device":1,"inode":2},"offset":18446744073709551615,"lines":0,"last_id":null})",
        R"({"tamberlow_spool":2,"destination":"d","file":{"device":-1,"inode":2},"offset":0,"lines":0,"last_id":null})",
        R"({"tamberlow_spool":2,"destination":"d","file":{"device":1,"inode":2},"offset":1.5,"lines":0,"last_id":null})",
        R"({"tamberlow_spool":2,"destination":"d","file":{"device":1,"inode":2},"offset":0,"lines":0,"last_id":7})",
        R"({"tamberlow_spool":2,"destination":"d","file":{"device":1},"offset":0,"lines":0,"last_id":null})",
        R"({"tamberlow_spool":2,"file":{"device":1,"inode":2},"offset":0,"lines":0,"last_id":null})",
        R"([2,"d"])",
    };
    for (const char* text : none) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseSpoolBookmark(text));
    }
    EXPECT_FALSE(ParseSpoolBookmark(whole.substr(0, whole.size() / 2)));  // torn
}

}  // namespace
}  // namespace tamberlow::station
