// The attempt record: its line form both ways, the record file's reader and sink, the ids,
// the times, the image's SHA-256, and the recorder that appends before the outcome is shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "download/FilePath.h"
#include "os/Sha256.h"
#include "records/AttemptRecord.h"
#include "records/AttemptRecorder.h"
#include "records/RecordFile.h"

namespace tamberlow::records {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A record with every field set, to a value unlike its default and unlike the others'.
AttemptRecord FullRecord() {
    // The values are chosen to be hard to carry. The strings hold quotes, a backslash, a tab, a
    // line feed, control bytes, Hangul and an emoji, so a round trip fails if the writer or reader
    // mishandles an escape. Later tests search the resulting line for exact text such as
    // "blocks":117 or "late_reply_ms":null, so changing a value here, or setting lateReplyMs,
    // breaks their replacements.
    AttemptRecord r;
    r.id = "0f8e2d3c-4b5a-4697-8877-665544332211";
    r.station = "line3-station";
    r.operatorName = "김민수";
    r.slot = "1-1.4";
    r.port = "/dev/ttyUSB3";
    r.serial = "A50285BI";
    r.imagePath = "C:\\images\\\"new\"\tfirmware.hex";
    r.imageSize = 30412;
    // The SHA-256 of "abc", the same digest the vector test below expects.
    r.imageSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    r.startUnixMs = 1781605812345;
    r.endUnixMs = 1781605816002;
    r.outcome = "rejected";
    r.exitCode = 6;
    r.message = "오류 : 보드에 문제가 있을 수 있습니다\n(두 번째 줄) 😀 \x01\x7f /";
    r.detail = "the block at offset 4096 was rejected 4 times in a row";
    r.blocks = 117;
    r.bytesAccepted = 4096;
    r.resends = 3;
    r.failedOffset = 4096;
    // Equal to endUnixMs less startUnixMs: 1781605816002 - 1781605812345 = 3657.
    r.durationMs = 3657;
    r.version = "1.0.0.1";
    r.slotName = "위치 3";
    r.label = "SN-0042 \"A\"";
    r.jobLine = "L3";
    r.jobRevision = 7;
    return r;
}

// Compares field by field with EXPECT rather than ASSERT, so one run names all the fields that
// differ. A field added to AttemptRecord has to be added here too, or the round trip tests pass
// without looking at it.
void ExpectSameRecord(const AttemptRecord& a, const AttemptRecord& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.operatorName, b.operatorName);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.imagePath, b.imagePath);
    EXPECT_EQ(a.imageSize, b.imageSize);
    EXPECT_EQ(a.imageSha256, b.imageSha256);
    EXPECT_EQ(a.startUnixMs, b.startUnixMs);
    EXPECT_EQ(a.endUnixMs, b.endUnixMs);
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.exitCode, b.exitCode);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.detail, b.detail);
    EXPECT_EQ(a.blocks, b.blocks);
    EXPECT_EQ(a.bytesAccepted, b.bytesAccepted);
    EXPECT_EQ(a.resends, b.resends);
    EXPECT_EQ(a.failedOffset, b.failedOffset);
    EXPECT_EQ(a.lateReplyMs, b.lateReplyMs);
    EXPECT_EQ(a.durationMs, b.durationMs);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.slotName, b.slotName);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.jobLine, b.jobLine);
    EXPECT_EQ(a.jobRevision, b.jobRevision);
}

TEST(AttemptRecordLine, EveryFieldComesBackAsItWasWritten) {
    const AttemptRecord written = FullRecord();
    const std::string line = ToJsonLine(written);
    // The message in FullRecord holds a line feed, so this shows that the writer escapes it. A raw
    // one would split the record in two for a reader that goes line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one record, one line";
    const std::optional<AttemptRecord> read = ParseJsonLine(line);
    ASSERT_TRUE(read) << line;
    ExpectSameRecord(written, *read);

    // The second round trip covers the fields that may be none: empty strings and -1 have to come
    // back as themselves, not as the text "null" or as 0.
    AttemptRecord none = written;
    none.failedOffset = -1;
    none.slot.clear();
    none.serial.clear();
    none.detail.clear();
    none.slotName.clear();
    none.label.clear();
    none.jobLine.clear();
    none.jobRevision = -1;
    const std::optional<AttemptRecord> back = ParseJsonLine(ToJsonLine(none));
    ASSERT_TRUE(back);
    ExpectSameRecord(none, *back);
}

// Two other programs (the database forwarder, the `records` report) and audits read these
// keys: the line's exact form is part of the contract.
TEST(AttemptRecordLine, KeysValuesAndOrderAreFixed) {
    AttemptRecord r = FullRecord();
    r.message = "Flash Writing이 완료되었습니다.";
    r.outcome = "written";
    r.exitCode = 0;
    r.failedOffset = -1;
    r.imagePath = "sample.hex";
    r.slotName = "3";
    r.label.clear();
    r.jobLine.clear();
    r.jobRevision = -1;
    // Compares the whole text, so a key moved, renamed or spaced differently fails here even if
    // our own reader would still take it. It also pins the forms of none: failedOffset -1, an
    // empty label and an empty jobLine all print as null, while Hangul is written as plain UTF-8
    // and not as escapes.
    EXPECT_EQ(ToJsonLine(r),
              R"({"v":1,"id":"0f8e2d3c-4b5a-4697-8877-665544332211","station":"line3-station",)"
              R"("operator":"김민수","slot":"1-1.4","port":"/dev/ttyUSB3","serial":"A50285BI",)"
              R"("image":"sample.hex","image_size":30412,"image_sha256":)"
              R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
              R"("start":"2026-06-16T10:30:12.345Z","end":"2026-06-16T10:30:16.002Z",)"
              R"("outcome":"written","exit_code":0,"message":"Flash Writing이 완료되었습니다.",)"
              R"("detail":"the block at offset 4096 was rejected 4 times in a row","blocks":117,)"
              R"("bytes_accepted":4096,"resends":3,"failed_offset":null,"late_reply_ms":null,)"
              R"("duration_ms":3657,)"
              R"("version":"1.0.0.1","slot_name":"3","label":null,"job_line":null,)"
              R"("job_revision":null})");

    // A board written by a line's job names the line and the revision, last.
    r.jobLine = "L3";
    // With the label still empty, only the two job keys change, which shows that each key is made
    // null by its own field.
    r.jobRevision = 12;
    EXPECT_THAT(ToJsonLine(r),
                testing::EndsWith(R"("label":null,"job_line":"L3","job_revision":12})"));
}

TEST(AttemptRecordLine, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
    AttemptRecord r = FullRecord();
    // 0xFF can begin no UTF-8 sequence. 0xC3 begins one of two bytes, but the n after it is no
    // continuation byte, so 0xC3 alone is replaced and the n stays.
    r.imagePath = std::string("bad\xff\xc3name.hex");
    const std::string line = ToJsonLine(r);
    EXPECT_THAT(line, HasSubstr(R"("image":"bad\ufffd\ufffdname.hex")"));
    const std::optional<AttemptRecord> read = ParseJsonLine(line);
    ASSERT_TRUE(read);
    // Reading decodes each escape to EF BF BD, so the original bytes are lost for good: such a
    // path comes back changed and cannot be used to find the file again.
    EXPECT_EQ(read->imagePath, "bad\xEF\xBF\xBD\xEF\xBF\xBDname.hex");

    // One replacement for each byte that does not begin a valid sequence: a sequence cut
    // short, an overlong form, a surrogate, a value past U+10FFFF, a lead byte at the end.
    r.imagePath = "cut\xE2\x82x \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xF0\x9F\x98\x80 end\xE2";
    // Counted by hand: E2 82 before x gives two, C0 AF (an overlong slash) two, ED A0 80 (the
    // surrogate U+D800) three, F4 90 80 80 (U+110000) four, and the E2 at the end one. F0 9F 98 80
    // is a valid U+1F600 and passes through as it is.
    EXPECT_THAT(ToJsonLine(r), HasSubstr(R"("image":"cut\ufffd\ufffdx \ufffd\ufffd )"
                                         R"(\ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd )"
                                         "\xF0\x9F\x98\x80"
                                         R"( end\ufffd")"));
}

TEST(AttemptRecordLine, EveryCutOfALineIsRefused) {
    const std::string line = ToJsonLine(FullRecord());
    // Runs from the empty text to the line short of only its closing brace. The file reader
    // depends on this: were some prefix accepted, a record cut off by a power loss could pass for
    // a whole one with fields missing.
    for (std::size_t length = 0; length < line.size(); ++length) {
        EXPECT_FALSE(ParseJsonLine(line.substr(0, length))) << "cut at " << length;
    }
}

// Lines that other writers (a person's editor, a future version) may leave.
TEST(AttemptRecordLine, WhatTheReaderAcceptsAndRefuses) {
    const std::string good = ToJsonLine(FullRecord());
    // Changes the first match in a copy of the good line. If the text is not there, the check
    // fails and replace() then throws on npos, so a case cannot quietly test an unchanged line
    // after FullRecord or the line form has moved on.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string line = good;
        const std::size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    struct Case {
        std::string name;
        std::string line;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as written", good, true},
        {"spaces around", "  " + replaced(R"("blocks":117)", R"( "blocks" : 117 )") + " \r", true},
        {"a key of a later minor addition", replaced(R"("v":1,)", R"("v":1,"fixture":"F7",)"),
         true},
        {"escaped slash and \\u escapes, a surrogate pair",
         replaced(R"("station":"line3-station")", R"("station":"a\/b \u00e9\ud83d\ude00")"), true},
        {"failed offset written as -1",
         replaced(R"("failed_offset":4096)", R"("failed_offset":-1)"), true},
        {"another version", replaced(R"("v":1)", R"("v":2)"), false},
        {"a key missing", replaced(R"("resends":3,)", ""), false},
        {"a key twice", replaced(R"("resends":3,)", R"("resends":3,"resends":4,)"), false},
        {"a number as text", replaced(R"("blocks":117)", R"("blocks":"117")"), false},
        {"a fraction", replaced(R"("blocks":117)", R"("blocks":117.0)"), false},
        {"a leading zero", replaced(R"("blocks":117)", R"("blocks":0117)"), false},
        {"true for a number", replaced(R"("blocks":117)", R"("blocks":true)"), false},
        {"a nested object", replaced(R"("blocks":117)", R"("blocks":{})"), false},
        {"too big for its field", replaced(R"("blocks":117)", R"("blocks":4294967296)"), false},
        {"too big for any",
         replaced(R"("image_size":30412)", R"("image_size":9223372036854775808)"), false},
        {"a time without milliseconds",
         replaced(R"("2026-06-16T10:30:12.345Z")", R"("2026-06-16T10:30:12Z")"), false},
        {"a day that does not exist",
         replaced(R"("2026-06-16T10:30:12.345Z")", R"("2026-02-30T10:30:12.345Z")"), false},
        {"a lone surrogate", replaced(R"("line3-station")", R"("\ud83d")"), false},
        {"an unknown escape", replaced(R"("line3-station")", R"("\x41")"), false},
        {"a raw line feed in a string", replaced(R"("line3-station")", "\"line3\nstation\""),
         false},
        {"invalid UTF-8", replaced(R"("line3-station")", "\"line3\xff\""), false},
        {"text after the object", good + "x", false},
        {"two records on one line", good + good, false},
        {"an empty id", replaced(R"("id":"0f8e2d3c-4b5a-4697-8877-665544332211")", R"("id":"")"),
         false},
        {"not an object", "[1,2]", false},
        {"a string, not an object", R"("v")", false},
        {"a key twice, once escaped",
         replaced(R"("resends":3,)", R"("resends":3,"\u0072esends":3,)"), false},
        {"a later key twice", replaced(R"("v":1,)", R"("v":1,"fixture":"F7","fixture":"F8",)"),
         false},
        {"a later key holding an object", replaced(R"("v":1,)", R"("v":1,"fixture":{},)"), false},
        {"a later key holding true", replaced(R"("v":1,)", R"("v":1,"fixture":true,)"), false},
        {"a later key too big for any number",
         replaced(R"("v":1,)", R"("v":1,"fixture":9223372036854775808,)"), false},
        {"a byte order mark first", "\xEF\xBB\xBF" + good, false},
        {"a NUL byte after the object", good + std::string(1, '\0'), false},
        {"a NUL byte, then text", good + std::string(1, '\0') + "x", false},
        {"a comment after the object", good + " // written by hand", false},
        {"without the job's keys, as before they came",
         replaced(R"(,"job_line":"L3","job_revision":7)", ""), true},
        {"the job's line null, its revision given",
         replaced(R"("job_line":"L3")", R"("job_line":null)"), true},
        {"the job's line a number", replaced(R"("job_line":"L3")", R"("job_line":3)"), false},
        {"the job's revision as text", replaced(R"("job_revision":7)", R"("job_revision":"7")"),
         false},
        {"the job's revision too big for an int",
         replaced(R"("job_revision":7)", R"("job_revision":2147483648)"), false},
        {"the job's line twice",
         replaced(R"("job_line":"L3")", R"("job_line":"L3","job_line":"L4")"), false},
        {"the smallest number there is",
         replaced(R"("image_size":30412)", R"("image_size":-9223372036854775808)"), true},
    };
    for (const Case& c : cases) {
        // Only acceptance is compared here; what an accepted line reads as is checked below for
        // the two cases where the value is not obvious.
        EXPECT_EQ(ParseJsonLine(c.line).has_value(), c.accepted) << c.name << ": " << c.line;
    }
    const std::optional<AttemptRecord> escaped = ParseJsonLine(cases[3].line);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->station, "a/b \xC3\xA9\xF0\x9F\x98\x80");
    const std::optional<AttemptRecord> minusOne = ParseJsonLine(cases[4].line);
    ASSERT_TRUE(minusOne);
    EXPECT_EQ(minusOne->failedOffset, -1);
}

// A record written before the job's keys came, or by a station that runs no line's job,
// names none: the same record as one whose keys are null or whose revision is negative.
TEST(AttemptRecordLine, TheJobIsNoneWithoutItsKeysOrWithNull) {
    const std::string full = ToJsonLine(FullRecord());
    const std::string tail = R"(,"job_line":"L3","job_revision":7})";
    // Has to stop the test: the next line cuts the tail off by its length alone, and would cut
    // into other keys if the line ended differently.
    ASSERT_TRUE(full.ends_with(tail)) << full;
    // The tail includes the closing brace, so it is put back. The two cases that add keys again
    // drop that brace first.
    const std::string before = full.substr(0, full.size() - tail.size()) + "}";
    struct Case {
        const char* name;
        std::string line;
    };
    for (const Case& c : {
             Case{"without the keys", before},
             Case{"both null",
                  before.substr(0, before.size() - 1) + R"(,"job_line":null,"job_revision":null})"},
             Case{"a negative revision",
                  before.substr(0, before.size() - 1) + R"(,"job_line":null,"job_revision":-3})"},
         }) {
        const std::optional<AttemptRecord> read = ParseJsonLine(c.line);
        ASSERT_TRUE(read) << c.name << ": " << c.line;
        EXPECT_EQ(read->jobLine, "") << c.name;
        // The revision -3 is turned into -1 on reading, so code that compares records sees a
        // single value for none.
        EXPECT_EQ(read->jobRevision, -1) << c.name;
        EXPECT_EQ(read->label, FullRecord().label) << c.name;
        // Writing puts the keys back as null even if the line read had none, so an old line that
        // is read and rewritten gains the two keys.
        EXPECT_THAT(ToJsonLine(*read),
                    testing::EndsWith(R"(,"job_line":null,"job_revision":null})"))
            << c.name;
    }
}

// A negative offset or lateness is none, as the writer writes none (null): a line read and
// written again reads as the same record.
TEST(AttemptRecordLine, ANegativeOffsetOrLatenessIsNone) {
    std::string line = ToJsonLine(FullRecord());
    // 20 is the length of "failed_offset":4096 with its quotes, and also of "late_reply_ms":null
    // on the next line. A change to either search text needs its count changed too.
    line.replace(line.find(R"("failed_offset":4096)"), 20, R"("failed_offset":-7)");
    // FullRecord leaves lateReplyMs alone, so the line holds null here. The new value is the
    // smallest 32-bit int, which must be read as a number in range and only then become -1.
    line.replace(line.find(R"("late_reply_ms":null)"), 20, R"("late_reply_ms":-2147483648)");
    const std::optional<AttemptRecord> read = ParseJsonLine(line);
    ASSERT_TRUE(read) << line;
    EXPECT_EQ(read->failedOffset, -1);
    EXPECT_EQ(read->lateReplyMs, -1);
    // Since both values are already -1 after the first reading, this round trip has to change
    // nothing.
    const std::optional<AttemptRecord> again = ParseJsonLine(ToJsonLine(*read));
    ASSERT_TRUE(again);
    ExpectSameRecord(*read, *again);
}

TEST(AttemptRecordTime, KnownInstants) {
    struct Case {
        std::int64_t unixMs;
        std::string_view text;
    };
    // The instants sit where date arithmetic tends to slip. -1 must round down to the last
    // millisecond of 1969, where division toward zero would give a negative remainder. 2000 is a
    // leap year although it is a century, 1709251199999 is the last millisecond of a leap day, and
    // the last value ends the final year that four digits can hold.
    for (const Case& c : std::vector<Case>{
             {0, "1970-01-01T00:00:00.000Z"},
             {1, "1970-01-01T00:00:00.001Z"},
             {-1, "1969-12-31T23:59:59.999Z"},
             {951782400000, "2000-02-29T00:00:00.000Z"},
             {1709251199999, "2024-02-29T23:59:59.999Z"},
             {1781605812345, "2026-06-16T10:30:12.345Z"},
             {253402300799999, "9999-12-31T23:59:59.999Z"},
         }) {
        EXPECT_EQ(FormatUtcMs(c.unixMs), c.text) << c.unixMs;
        // and back, through a record
        AttemptRecord r = FullRecord();
        // Only the start moves while the end stays in 2026, so for the year 9999 the start lies
        // after the end. The line is still read: the reader does not check the two times against
        // each other.
        r.startUnixMs = c.unixMs;
        const std::optional<AttemptRecord> read = ParseJsonLine(ToJsonLine(r));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->startUnixMs, c.unixMs);
    }
}

TEST(AttemptRecordId, RandomVersion4UuidsThatDoNotRepeat) {
    // The fixed 4 is the UUID version, and [89ab] is the variant, whose top two bits are 10.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    std::array<int, 16> lastDigitSeen{};
    for (int i = 0; i < 2000; ++i) {
        const std::string id = NewRecordId();
        ASSERT_TRUE(std::regex_match(id, uuid)) << id;
        ids.insert(id);
        // The id is 36 characters long, so index 35 is its last hex digit. The ASSERT on the
        // pattern comes first because stoi would throw on anything else.
        ++lastDigitSeen[static_cast<std::size_t>(std::stoi(id.substr(35), nullptr, 16))];
    }
    EXPECT_EQ(ids.size(), 2000u);
    // A source stuck on few values would repeat or leave most digits unseen.
    for (int seen : lastDigitSeen) {
        // 2000 ids over 16 digits give about 125 of each, so a digit that is never seen by chance
        // is out of the question in practice.
        EXPECT_GT(seen, 0);
    }
}

TEST(ImageSha256, KnownVectorsFromTheLibraryAndFromAFile) {
    EXPECT_EQ(os::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(os::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Longer than one read of the file: a million 'a's.
    const std::string million(1000000, 'a');
    EXPECT_EQ(os::Sha256Hex(million),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // The random number keeps two runs at the same time from writing to the same file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tamberlow_sha256_test_" + std::to_string(std::random_device()()) + ".bin");
    // The stream is a temporary, closed at the end of this statement, so all the bytes are in the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << million;
    const os::HashedFile hashed = os::ReadHashedFile(Utf8FromPath(path));
    // The file can go before the checks, since the bytes and the hash are held in memory; a failed
    // check then leaves nothing behind.
    std::filesystem::remove(path);
    EXPECT_EQ(hashed.sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(hashed.file.bytes, million) << "the bytes hashed are the bytes kept for loading";
}

// Only a file read whole has a hash: one that cannot be opened has none, and so has one
// longer than any flash update file, whose end was never read.
TEST(ImageSha256, AFileNotReadWholeHasNoHash) {
    const os::HashedFile missing = os::ReadHashedFile("/nonexistent/tamberlow.hex");
    EXPECT_FALSE(missing.sha256);
    EXPECT_FALSE(missing.file.opened);
    // The errno comes back in the result, so a caller can tell a missing file from one it may not
    // read.
    EXPECT_EQ(missing.file.openError, ENOENT);

    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tamberlow_sha256_long_" + std::to_string(std::random_device()()) + ".hex");
    // Tests both sides of the limit. A file of exactly kFlashFileLimit bytes is whole and has a
    // hash. One byte more sets tooLong and gives no hash, yet bytes still holds the first
    // kFlashFileLimit, so the size of bytes alone does not tell the two apart.
    for (const std::size_t size : {kFlashFileLimit, kFlashFileLimit + 1}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, ' ');
        const os::HashedFile hashed = os::ReadHashedFile(Utf8FromPath(path));
        EXPECT_EQ(hashed.sha256.has_value(), size == kFlashFileLimit) << size;
        EXPECT_EQ(hashed.file.tooLong, size > kFlashFileLimit) << size;
        EXPECT_EQ(hashed.file.bytes.size(), kFlashFileLimit) << size;
    }
    std::filesystem::remove(path);
}

TEST(ImageSha256, ExpectedHashesAreSixtyFourHexDigits) {
    const std::string hash = "BA7816BF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // Upper case digits are taken and returned in lower case, the form Sha256Hex gives, so the two
    // can be compared as plain strings.
    EXPECT_EQ(os::ParseSha256Hex(hash),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One digit short, one too many, a letter past f, a space in place of the first digit, nothing
    // at all, and 40 digits, the length of a SHA-1. The space case has the right length, so it
    // shows that nothing is trimmed.
    for (const std::string& bad : {hash.substr(0, 63), hash + "0", hash.substr(0, 63) + "g",
                                   " " + hash.substr(1), std::string(), hash.substr(0, 40)}) {
        EXPECT_FALSE(os::ParseSha256Hex(bad)) << bad;
    }
}

TEST(RecordFileReader, SkipsATornLastLineAndCountsDamageInTheMiddle) {
    const std::string a = ToJsonLine(FullRecord());
    AttemptRecord second = FullRecord();
    second.id = "11111111-2222-4333-8444-555555555555";
    const std::string b = ToJsonLine(second);
    struct Case {
        std::string name;
        std::string text;
        std::size_t records;
        int damaged;
        bool torn;
    };
    // The line feed decides how a bad line counts. Without one at the end of the text it is torn,
    // as a writer may have been stopped midway; with one it is damaged, even where it began as a
    // torn line. A last line that parses is a record with or without its line feed. Empty lines,
    // and those holding only a carriage return, count as neither records nor damage.
    for (const Case& c : std::vector<Case>{
             {"empty", "", 0, 0, false},
             {"two whole", a + "\n" + b + "\n", 2, 0, false},
             {"torn last", a + "\n" + b.substr(0, 40), 1, 0, true},
             {"torn last, cut at the brace", a + "\n" + b.substr(0, b.size() - 1), 1, 0, true},
             {"whole last without its line feed", a + "\n" + b, 2, 0, false},
             {"damage in the middle", a + "\n" + b.substr(0, 40) + "\n" + b + "\n", 2, 1, false},
             {"a torn line ended by a later sink", b.substr(0, 40) + "\n" + a + "\n", 1, 1, false},
             {"CRLF and empty lines", a + "\r\n\r\n\n" + b + "\r\n", 2, 0, false},
         }) {
        const RecordFileContents contents = ReadRecordText(c.text);
        EXPECT_TRUE(contents.opened);
        EXPECT_EQ(contents.records.size(), c.records) << c.name;
        EXPECT_EQ(contents.damagedLines, c.damaged) << c.name;
        EXPECT_EQ(contents.tornLastLine, c.torn) << c.name;
    }
}

// Gives each test a folder of its own, named after the thread and the test, so a record file never
// starts with another test's lines.
class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("tamberlow_record_test_" +
                 std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that was stopped before TearDown may have left. Record files are
        // appended to, so old lines would upset the counts.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // As the program carries paths (UTF-8), whatever the temporary folder is named.
    std::string Path(const std::string& name) const { return Utf8FromPath(m_dir / name); }
    std::filesystem::path m_dir;
};

TEST_F(RecordFileTest, BoardsAppendingAtOnceEachGetAWholeLine) {
    std::string error;
    std::unique_ptr<RecordFile> file = RecordFile::Open(Path("records.jsonl"), error);
    ASSERT_TRUE(file) << error;
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads run. The file is
        // shared by reference, which holds since all threads are joined before it is reset.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                AttemptRecord r = FullRecord();
                r.id = NewRecordId();
                // The slot names the thread and resends numbers its records, so the order within
                // each thread can be checked from the file alone.
                r.slot = "slot-" + std::to_string(t);
                r.resends = i;
                std::string appendError;
                EXPECT_TRUE(file->Append(r, appendError)) << appendError;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Closes the file before it is read back.
    file.reset();
    const RecordFileContents contents = ReadRecordFile(Path("records.jsonl"));
    ASSERT_TRUE(contents.opened) << contents.error;
    EXPECT_EQ(contents.damagedLines, 0);
    EXPECT_FALSE(contents.tornLastLine);
    ASSERT_EQ(contents.records.size(), static_cast<std::size_t>(kThreads * kEach));
    std::map<std::string, int> nextResends;
    for (const AttemptRecord& r : contents.records) {
        // A slot not yet seen starts at 0 in the map, so each slot's records must read 0, 1, 2 up
        // to 24. How the threads interleave is left open; only the order within one thread is
        // fixed.
        EXPECT_EQ(r.resends, nextResends[r.slot]++) << "each thread's records in its order";
    }
}

TEST_F(RecordFileTest, AppendsToWhatIsThereAndEndsATornLineFirst) {
    const std::string path = Path("records.jsonl");
    const std::string old = ToJsonLine(FullRecord());
    // Leaves one whole line and then 50 bytes of a second without a line feed, as a write that was
    // cut off would.
    std::ofstream(PathFromUtf8(path), std::ios::binary) << old << "\n"
                                                        << old.substr(0, 50);  // cut short

    std::string error;
    std::unique_ptr<RecordFile> file = RecordFile::Open(path, error);
    ASSERT_TRUE(file) << error;
    AttemptRecord added = FullRecord();
    added.id = NewRecordId();
    ASSERT_TRUE(file->Append(added, error)) << error;
    file.reset();

    const RecordFileContents contents = ReadRecordFile(path);
    ASSERT_EQ(contents.records.size(), 2u);
    EXPECT_EQ(contents.records[1].id, added.id);
    // The file now holds the old line, the 50 bytes ended by a line feed, and the new line.
    // Without that line feed the new record would be joined to the fragment, and both would be
    // lost as one damaged line.
    EXPECT_EQ(contents.damagedLines, 1) << "the torn line, now ended, reads as damage";
    EXPECT_FALSE(contents.tornLastLine);
}

TEST_F(RecordFileTest, ReopeningAWholeFileAddsNothingButTheNewLine) {
    const std::string path = Path("records.jsonl");
    std::string expected;
    // The file is closed at the end of each pass, so each Open after the first meets a file that
    // ends in a line feed.
    for (int run = 0; run < 3; ++run) {
        std::string error;
        std::unique_ptr<RecordFile> file = RecordFile::Open(path, error);
        ASSERT_TRUE(file) << error;
        AttemptRecord r = FullRecord();
        r.id = NewRecordId();
        ASSERT_TRUE(file->Append(r, error)) << error;
        expected += ToJsonLine(r) + "\n";
    }
    // Compares raw bytes instead of using ReadRecordFile, since the reader skips empty lines and
    // would hide a stray line feed added at reopening.
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), expected);
}

TEST_F(RecordFileTest, AFolderThatIsNotThereIsRefusedAtOpen) {
    std::string error;
    EXPECT_FALSE(RecordFile::Open(Path("missing/records.jsonl"), error));
    EXPECT_THAT(error, Not(IsEmpty()));
    // Open must not make the folder: a mistyped path would otherwise start a new record file in a
    // place nobody looks.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "missing"));
    EXPECT_FALSE(RecordFile::Open(Utf8FromPath(m_dir), error)) << "a folder is no record file";
    const RecordFileContents contents = ReadRecordFile(Path("none.jsonl"));
    EXPECT_FALSE(contents.opened);
    EXPECT_THAT(contents.error, HasSubstr("none.jsonl"));
    // Nor does a folder read as a record file that holds no records.
    const RecordFileContents folder = ReadRecordFile(Utf8FromPath(m_dir));
    EXPECT_FALSE(folder.opened);
    EXPECT_THAT(folder.error, Not(IsEmpty()));
}

// A large file is read a piece at a time and parsed on several threads: lines that straddle
// the pieces, a line longer than a piece, damage, CR LF and a torn last line read as they do
// from the whole text at once, in the file's order.
TEST_F(RecordFileTest, ReadInPiecesAsFromTheWholeText) {
    std::string text;
    for (int n = 0; n < 12000; ++n) {
        AttemptRecord record = FullRecord();
        record.id = "rec-" + std::to_string(n);
        // Lengths from 0 to 96 keep shifting where lines end, so piece boundaries fall at many
        // different points within a line.
        record.detail = std::string(static_cast<std::size_t>(n % 97), 'x');
        const std::string line = ToJsonLine(record);
        // Cuts short the six lines with n = 7, 2007, 4007, 6007, 8007 and 10007. They keep their
        // line feed, so they count as damage and not as torn.
        text += n % 2000 == 7 ? line.substr(0, 50) + "\n" : line + (n % 3 == 0 ? "\r\n" : "\n");
        if (n == 5000) {
            // One line of about 1.5 MiB whose string is never closed. It is the seventh damaged
            // line and comes on top of record 5000, which stays whole.
            text += "{\"v\":1,\"id\":\"" + std::string(1536 * 1024, 'z') + "\n";  // damaged
        }
    }
    text += ToJsonLine(FullRecord()).substr(0, 80);
    // Guards the test itself: if records became much shorter, the text might no longer be large
    // enough to be read in several pieces.
    ASSERT_GT(text.size(), 5u * 1024 * 1024);
    std::ofstream(PathFromUtf8(Path("large.jsonl")), std::ios::binary) << text;

    const RecordFileContents whole = ReadRecordText(text);
    std::vector<std::string> streamed;
    // With a callback, each record is handed over as it is read and not kept, which is why
    // read.records is empty at the end.
    const RecordFileContents read = ReadRecordFile(
        Path("large.jsonl"), [&streamed](AttemptRecord&& r) { streamed.push_back(r.id); });
    std::vector<std::string> expected;
    for (const AttemptRecord& r : whole.records) {
        expected.push_back(r.id);
    }
    EXPECT_TRUE(read.opened);
    EXPECT_EQ(streamed, expected);
    // 12000 records less the six cut short is 11994; the long line is extra and takes none away.
    EXPECT_EQ(streamed.size(), 11994u);
    EXPECT_EQ(read.damagedLines, 7);
    EXPECT_EQ(whole.damagedLines, 7);
    EXPECT_TRUE(read.tornLastLine);
    EXPECT_TRUE(read.records.empty());
}

// The recorder between the engine and the report.

class FakeClock final : public Clock {
public:
    std::int64_t NowMs() override { return m_nowMs; }
    // Jumps to the mark without waiting, and never goes back if the mark has already passed.
    void SleepUntilMs(std::int64_t mark) override { m_nowMs = std::max(m_nowMs, mark); }
    // Starts above 0 so that a duration taken from a bare reading, and not from the difference of
    // two, comes out wrong.
    std::int64_t m_nowMs = 1000;
};

class MemorySink final : public RecordSink {
public:
    bool Append(const AttemptRecord& record, std::string& error) override {
        // A failed append stores nothing, so the size of m_records is the number of records that
        // succeeded.
        if (m_fail) {
            error = "cannot write: No space left on device";
            return false;
        }
        m_records.push_back(record);
        return true;
    }
    std::vector<AttemptRecord> m_records;
    bool m_fail = false;
};

// The report: notes how many records were durable when each outcome was shown.
class ShowingObserver final : public DownloadObserver {
public:
    explicit ShowingObserver(const MemorySink& sink) : m_sink(sink) {}
    void OnBlock(const BlockEvent&) override { ++m_blocks; }
    void OnFinished(const DownloadOutcome& outcome) override {
        // Takes the count at the moment of showing. A check made after OnFinished returns could
        // not tell whether the append came before or after.
        m_recordsWhenShown = m_sink.m_records.size();
        m_shown = outcome.end;
    }
    const MemorySink& m_sink;
    int m_blocks = 0;
    std::size_t m_recordsWhenShown = 0;
    // Empty until OnFinished is called, so a test can also prove that no outcome was shown.
    std::optional<DownloadEnd> m_shown;
};

struct RecorderFixture {
    // shown keeps a reference to sink, so sink must stay declared before it. The run points at
    // sink and its callbacks capture this, so a fixture that was copied or moved would still act
    // on the old one.
    RecorderFixture() : shown(sink) {
        run.sink = &sink;
        run.station = "st";
        run.operatorName = "op";
        run.version = "9.8.7.6";
        run.imagePath = "a.hex";
        run.imageSha256 = std::string(64, 'c');
        // The wall clock stands still, while durations come from FakeClock. The end time in a
        // record can therefore only be right if it is the start plus the measured duration.
        run.nowUnixMs = [] { return std::int64_t{1781605812000}; };
        run.describe = [this](const DownloadOutcome& outcome, int lastAttempt,
                              std::int64_t transferMs) {
            describedAttempt = lastAttempt;
            describedTransferMs = transferMs;
            return ShownOutcome{outcome.end == DownloadEnd::Written ? 0 : 6, "shown message",
                                "shown detail"};
        };
        // Keeps the record's outcome along with the error, so a test sees which attempt could not
        // be recorded and why.
        run.appendFailed = [this](const AttemptRecord& r, const std::string& error) {
            failures.push_back(r.outcome + ": " + error);
        };
    }
    MemorySink sink;
    ShowingObserver shown;
    RecordRun run;
    FakeClock clock;
    int describedAttempt = 0;
    std::int64_t describedTransferMs = 0;
    std::vector<std::string> failures;
};

TEST(AttemptRecorder, TheRecordIsDurableBeforeTheOutcomeIsShown) {
    RecorderFixture f;
    AttemptRecorder recorder(f.run, f.clock, f.shown, {"1-1.4", "/dev/ttyUSB3", "A50285BI"});
    recorder.Begin();
    // This time passes before the image is loaded, so it belongs to the whole attempt but not to
    // the transfer.
    f.clock.m_nowMs += 1200;
    recorder.OnImageLoaded(LoadResult{}, ImageVerdict::Ok);
    // The first block is accepted at once. The second, at offset 258, is sent four times, which
    // makes three resends and a last attempt of 4.
    recorder.OnBlock({0, 258, 1, kReplyAccepted});
    recorder.OnBlock({258, 258, 1, 0x00});
    recorder.OnBlock({258, 258, 2, 0x00});
    recorder.OnBlock({258, 258, 3, 0x00});
    recorder.OnBlock({258, 258, 4, 0x00});
    f.clock.m_nowMs += 800;
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::Rejected;
    outcome.ackedBytes = 258;
    // 1032 bytes is four blocks of 258, of which only the first was accepted.
    outcome.imageSize = 1032;
    outcome.blockCount = 4;
    outcome.failedOffset = 258;
    recorder.OnFinished(outcome);

    EXPECT_EQ(f.shown.m_blocks, 5) << "every event passes on";
    ASSERT_TRUE(f.shown.m_shown);
    EXPECT_EQ(*f.shown.m_shown, DownloadEnd::Rejected);
    // The heart of the test: one record was already in the sink when the outcome reached the
    // observer. A 0 here would mean the operator could see a result that a crash might still lose.
    EXPECT_EQ(f.shown.m_recordsWhenShown, 1u);
    ASSERT_EQ(f.sink.m_records.size(), 1u);
    EXPECT_TRUE(recorder.Recorded());
    EXPECT_EQ(f.describedAttempt, 4);
    // Counted from the loading of the image: 800 ms here, against 2000 ms for the whole attempt,
    // which adds the 1200 ms before it.
    EXPECT_EQ(f.describedTransferMs, 800);

    const AttemptRecord& r = f.sink.m_records[0];
    EXPECT_THAT(r.id, Not(IsEmpty()));
    EXPECT_EQ(r.station, "st");
    EXPECT_EQ(r.operatorName, "op");
    EXPECT_EQ(r.slot, "1-1.4");
    EXPECT_EQ(r.port, "/dev/ttyUSB3");
    EXPECT_EQ(r.serial, "A50285BI");
    EXPECT_EQ(r.imagePath, "a.hex");
    EXPECT_EQ(r.imageSize, 1032);
    EXPECT_EQ(r.imageSha256, std::string(64, 'c'));
    EXPECT_EQ(r.startUnixMs, 1781605812000);
    EXPECT_EQ(r.durationMs, 2000);
    // The start 1781605812000 plus the 2000 ms measured on the other clock.
    EXPECT_EQ(r.endUnixMs, 1781605814000);
    EXPECT_EQ(r.outcome, "rejected");
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.message, "shown message");
    EXPECT_EQ(r.detail, "shown detail");
    EXPECT_EQ(r.blocks, 4);
    EXPECT_EQ(r.bytesAccepted, 258);
    EXPECT_EQ(r.resends, 3);
    EXPECT_EQ(r.failedOffset, 258);
    EXPECT_EQ(r.version, "9.8.7.6");
}

TEST(AttemptRecorder, APortThatWouldNotOpenIsAnAttemptToo) {
    RecorderFixture f;
    // OnImageLoaded and OnFinished are not called when the port fails, so the size can only come
    // from the run.
    f.run.imageSize = 2048;  // loaded once before the boards ran
    AttemptRecorder recorder(f.run, f.clock, f.shown, {"", "/dev/ttyUSB9", ""});
    recorder.Begin();
    f.clock.m_nowMs += 15;
    recorder.PortFailed("port_open_failed", {3, "통신 설정에 문제가 있습니다", "no such device"});
    ASSERT_EQ(f.sink.m_records.size(), 1u);
    const AttemptRecord& r = f.sink.m_records[0];
    EXPECT_EQ(r.outcome, "port_open_failed");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.detail, "no such device");
    EXPECT_EQ(r.imageSize, 2048);
    EXPECT_EQ(r.blocks, 0);
    // No block was sent, so there is no offset to blame; -1 is none, where 0 would name the first
    // block.
    EXPECT_EQ(r.failedOffset, -1);
    EXPECT_EQ(r.durationMs, 15);
    EXPECT_FALSE(f.shown.m_shown) << "the program shows a port failure itself";
}

TEST(AttemptRecorder, AFailedAppendIsReportedAndTheOutcomeStillShown) {
    RecorderFixture f;
    // Only the append fails; the board itself is written.
    f.sink.m_fail = true;
    AttemptRecorder recorder(f.run, f.clock, f.shown, {"", "/dev/ttyUSB0", ""});
    recorder.Begin();
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::Written;
    recorder.OnFinished(outcome);
    EXPECT_FALSE(recorder.Recorded());
    // The outcome stays "written": a record that could not be kept is reported on its own and does
    // not turn a good board into a failed one.
    EXPECT_THAT(f.failures,
                ::testing::ElementsAre("written: cannot write: No space left on device"));
    ASSERT_TRUE(f.shown.m_shown);
    EXPECT_EQ(*f.shown.m_shown, DownloadEnd::Written);
}

}  // namespace
}  // namespace tamberlow::records
