// The spool's bookmark: what it writes it reads back, and text that is not one whole
// bookmark of its form is no bookmark; what else the file may hold is told apart, so that a
// text this program cannot read is never taken for an empty file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/SpoolBookmark.h"

namespace tamberlow::records {
namespace {

TEST(SpoolBookmarkTest, WrittenBookmarkReadsBackAndAnythingElseIsNone) {
    // Device 2049 and inode 18446744073709551615 make the file's identity. The inode is 2^64 - 1,
    // the largest unsigned 64-bit value, so a reader that went through a signed integer or a
    // double would not give it back.
    SpoolBookmark bookmark;
    bookmark.destination = "postgresql://station@db:5433/레코드";
    bookmark.file = {2049, 18446744073709551615u};
    bookmark.offset = 9007199254740993;  // beyond a double's exact integers
    bookmark.lines = 17;
    bookmark.lastId = "3af4e8af-78e5-49ec-b4f7-c3201e21f983";
    const std::string text = FormatSpoolBookmark(bookmark);
    // The first newline must also be the last character, so the bookmark is a single line that
    // ends in a newline.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(ParseSpoolBookmark(text), bookmark);
    // With no last id the field must come back unset, not as an empty string.
    bookmark.lastId.reset();
    EXPECT_EQ(ParseSpoolBookmark(FormatSpoolBookmark(bookmark)), bookmark);

    const std::string whole = FormatSpoolBookmark(bookmark);
    // Most entries are a valid bookmark with one thing wrong: the layout number, a negative or
    // fractional number, a wrong type, a missing key. An offset of 18446744073709551615 is refused
    // although the same number is accepted as an inode above.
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

TEST(SpoolBookmarkTest, WhatTheFileHoldsIsToldApart) {
    SpoolBookmark bookmark;
    bookmark.destination = "postgresql://station@db/records";
    bookmark.file = {2049, 77};
    bookmark.offset = 812;
    bookmark.lines = 3;
    const std::string whole = FormatSpoolBookmark(bookmark);
    std::string strayComma = whole;
    // Doubles the comma in front of the "lines" key, which breaks the JSON and nothing else. If
    // the formatter stopped writing that key straight after a comma, find would return npos and
    // insert would throw.
    strayComma.insert(strayComma.find(",\"lines\""), ",");
    struct Case {
        // A std::string rather than a char pointer, so that the case of 40 zero bytes keeps its
        // length.
        std::string text;
        BookmarkForm form;
        std::string why;       // a part of it, for Unreadable
        // Filled for the first layout and for a newer layout that still names a destination. It
        // stays empty for a current bookmark, whose destination is in the bookmark itself.
        std::string database;  // as read
    };
    // The first layout is three lines: a header, a number and the destination, with or without a
    // final newline. A number such as 8x2 or a missing third line makes it unreadable.
    const std::vector<Case> cases = {
        {"", BookmarkForm::Empty, "", ""},
        {whole, BookmarkForm::Current, "", ""},
        {"tamberlow-spool 1\n812\npostgresql://station:***@db/records\n", BookmarkForm::First, "",
         "postgresql://station:***@db/records"},
        {"tamberlow-spool 1\n812\npostgresql://station@db/records", BookmarkForm::First, "",
         "postgresql://station@db/records"},
        {R"({"tamberlow_spool":3,"destination":"postgresql://db/other","shards":[]})",
         BookmarkForm::Unreadable, "its layout 3 is newer than this program's (2)",
         "postgresql://db/other"},
        {R"({"tamberlow_spool":4})", BookmarkForm::Unreadable, "layout 4 is newer", ""},
        {strayComma, BookmarkForm::Unreadable, "no bookmark of a layout this program knows", ""},
        {whole.substr(0, whole.size() / 2), BookmarkForm::Unreadable, "no bookmark", ""},
        {R"({"tamberlow_spool":2,"destination":"d"})", BookmarkForm::Unreadable,
         "a key of it is missing", ""},
        {std::string(40, '\0'), BookmarkForm::Unreadable, "no bookmark", ""},
        {"tamberlow-spool 1\n8x2\npostgresql://db/records\n", BookmarkForm::Unreadable,
         "no bookmark", ""},
        {"tamberlow-spool 1\n812\n", BookmarkForm::Unreadable, "no bookmark", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const BookmarkReading reading = ReadSpoolBookmark(c.text);
        EXPECT_EQ(reading.form, c.form);
        // The first layout is recognised but yields no bookmark, only its database.
        EXPECT_EQ(reading.bookmark.has_value(), c.form == BookmarkForm::Current);
        EXPECT_THAT(reading.why, ::testing::HasSubstr(c.why));
        // An empty expected reason is a substring of anything, so the check above proves nothing
        // for the readable forms; this one does.
        EXPECT_EQ(reading.why.empty(), c.form != BookmarkForm::Unreadable);
        EXPECT_EQ(reading.database, c.database);
    }
}

}  // namespace
}  // namespace tamberlow::records
