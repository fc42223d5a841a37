// Fuzz target: the attempt record's line, as record files, spools and database rows give it
// to the reader, and as the writer makes it from any field values.
//
// Each input is used twice:
//  1. As a line as it stands: ParseJsonLine must take any bytes without crashing, and a line
//     it reads must write back (ToJsonLine) to one line that reads as the same record, and
//     that line must write back to itself.
//  2. As a recipe for a record: every field from the input, texts of any bytes (file names
//     on Linux are not always UTF-8), numbers of any value their type holds (times within
//     the years a line can state). ToJsonLine must give one line that reads back as the
//     record, each text's bytes that are not UTF-8 made U+FFFD, a negative offset or
//     lateness as none; and what it reads back as must write back to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "records/AttemptRecord.h"
#include "records/JsonText.h"

const char* const tamberlow::fuzz::kFuzzTarget = "record_line";

namespace {

using tamberlow::fuzz::Expect;
using tamberlow::records::AttemptRecord;
using tamberlow::records::ParseJsonLine;
using tamberlow::records::ToJsonLine;
using tamberlow::records::Utf8SequenceLength;

// The times a line can state: 0000-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstMs = -62167219200000;
constexpr std::int64_t kLastMs = 253402300799999;

bool SameRecord(const AttemptRecord& a, const AttemptRecord& b) {
    return a.id == b.id && a.station == b.station && a.operatorName == b.operatorName &&
           a.slot == b.slot && a.port == b.port && a.serial == b.serial &&
           a.imagePath == b.imagePath && a.imageSize == b.imageSize &&
           a.imageSha256 == b.imageSha256 && a.startUnixMs == b.startUnixMs &&
           a.endUnixMs == b.endUnixMs && a.outcome == b.outcome && a.exitCode == b.exitCode &&
           a.message == b.message && a.detail == b.detail && a.blocks == b.blocks &&
           a.bytesAccepted == b.bytesAccepted && a.resends == b.resends &&
           a.failedOffset == b.failedOffset && a.lateReplyMs == b.lateReplyMs &&
           a.durationMs == b.durationMs && a.version == b.version &&
           a.slotName == b.slotName && a.label == b.label;
}

// A record written and read again: one line, the same record, the same line again.
void ExpectRoundTrip(const AttemptRecord& record, const char* what) {
    const std::string line = ToJsonLine(record);
    Expect(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos, what);
    const std::optional<AttemptRecord> back = ParseJsonLine(line);
    Expect(back.has_value(), what);
    Expect(SameRecord(record, *back), what);
    Expect(ToJsonLine(*back) == line, what);
}

// `text` with each byte that does not begin a valid UTF-8 sequence as U+FFFD.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

void LineAsItStands(std::string_view line) {
    const std::optional<AttemptRecord> record = ParseJsonLine(line);
    if (record) {
        Expect(!record->id.empty(), "a record without an id was read");
        ExpectRoundTrip(*record, "a line read does not write back to the same record");
    }
}

void RecordFromRecipe(FuzzedDataProvider& in) {
    AttemptRecord r;
    const auto text = [&in] { return in.ConsumeRandomLengthString(64); };
    r.id = text();
    if (r.id.empty()) {
        r.id = "x";  // a record always has its id
    }
    r.station = text();
    r.operatorName = text();
    r.slot = text();
    r.port = text();
    r.serial = text();
    r.imagePath = text();
    r.imageSize = in.ConsumeIntegral<std::int64_t>();
    r.imageSha256 = text();
    r.startUnixMs = in.ConsumeIntegralInRange(kFirstMs, kLastMs);
    r.endUnixMs = in.ConsumeIntegralInRange(kFirstMs, kLastMs);
    r.outcome = text();
    r.exitCode = in.ConsumeIntegral<int>();
    r.message = text();
    r.detail = text();
    r.blocks = in.ConsumeIntegral<int>();
    r.bytesAccepted = in.ConsumeIntegral<std::int64_t>();
    r.resends = in.ConsumeIntegral<int>();
    r.failedOffset = in.ConsumeIntegral<int>();
    r.lateReplyMs = in.ConsumeIntegral<int>();
    r.durationMs = in.ConsumeIntegral<std::int64_t>();
    r.version = text();
    r.slotName = text();
    r.label = text();

    const std::string line = ToJsonLine(r);
    const std::optional<AttemptRecord> back = ParseJsonLine(line);
    Expect(back.has_value(), "a written record does not read back");

    AttemptRecord expected = r;
    for (std::string* field :
         {&expected.id, &expected.station, &expected.operatorName, &expected.slot,
          &expected.port, &expected.serial, &expected.imagePath, &expected.imageSha256,
          &expected.outcome, &expected.message, &expected.detail, &expected.version,
          &expected.slotName, &expected.label}) {
        *field = ValidUtf8(*field);
    }
    expected.failedOffset = r.failedOffset < 0 ? -1 : r.failedOffset;
    expected.lateReplyMs = r.lateReplyMs < 0 ? -1 : r.lateReplyMs;
    Expect(SameRecord(expected, *back), "a written record reads back as another");
    ExpectRoundTrip(*back, "a record read back does not write back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LineAsItStands(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider recipe(data, size);
    RecordFromRecipe(recipe);
    return 0;
}
