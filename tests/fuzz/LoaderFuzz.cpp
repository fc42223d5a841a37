// Fuzz target: the flash update file scanner and the checks that judge what it loaded.
//
// Input: a flag byte, then the file's text (the tail). By the flag's top two bits:
//   0x00, 0x40  the tail is the whole file;
//   0x80        the tail comes after 65504 + (flag & 0x3F) blanks, so the 64 KiB chunk
//               edge of the file reader falls among the tail's characters;
//   0xC0        the buffer already holds kImageCapacity - 32 + (flag & 0x3F) % 33 values
//               (whole blocks, then zeros) when the tail is scanned (the scan appends at
//               ImageSize()), so short inputs reach the capacity limit and the refusal of
//               one value too many.
//
// Checked for every input, besides what AddressSanitizer and UBSan catch:
//  - the load stores at most kImageCapacity bytes in all and reports the count it stored;
//  - the values equal what the C library's "%2X" scan of the same bytes gives (fmemopen +
//    fscanf), one for one, and the refusal comes exactly when the values outrun the buffer
//    (glibc's one difference, "0x", is described at ScanWithFscanf);
//  - the verdict agrees with an independent walk of the blocks: Ok exactly when every
//    header is whole and every block ends inside the image, the last one at its very end,
//    with the block count the walk gives;
//  - loading the text from a file gives the same result as from memory.
// Linear time is held by libFuzzer's -timeout.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "download/FlashImage.h"

const char* const tamberlow::fuzz::kFuzzTarget = "loader";

namespace tamberlow {
namespace {

using fuzz::Expect;
using fuzz::Fail;
using fuzz::SameBytes;

// The C library's scan of the same bytes, stopped one value past `room`. glibc reads "0x"
// at the start of a value as the value 0 (the prefix is taken, the width is used up); the
// loader follows the other common reading, in which "0x" yields no value and ends the
// image, so the reference stops there too. Everything else must agree byte for byte.
struct Reference {
    std::vector<std::uint8_t> bytes;
    bool overflow = false;  // there was a value beyond `room`
};

bool AtHexPrefix(std::FILE* stream) {
    const long pos = std::ftell(stream);
    const int first = std::fgetc(stream);
    const int second = std::fgetc(stream);
    std::fseek(stream, pos, SEEK_SET);
    return first == '0' && (second == 'x' || second == 'X');
}

Reference ScanWithFscanf(std::string_view text, std::size_t room) {
    Reference ref;
    if (text.empty()) {
        return ref;
    }
    std::FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    Expect(stream != nullptr, "fmemopen failed");
    unsigned value = 0;
    while (std::fscanf(stream, " ") != EOF && !AtHexPrefix(stream) &&
           std::fscanf(stream, "%2X", &value) == 1) {
        if (ref.bytes.size() == room) {
            ref.overflow = true;
            break;
        }
        ref.bytes.push_back(static_cast<std::uint8_t>(value));
    }
    std::fclose(stream);
    return ref;
}

// The block walk, written apart from FlashImage::Check: -1 when the blocks do not tile.
int CountTilingBlocks(const std::uint8_t* image, int size) {
    int blocks = 0;
    long p = 0;
    while (p < size) {
        if (p + 2 > size) {
            return -1;
        }
        const long length = (static_cast<long>(image[p]) << 8) + image[p + 1] + 2;
        if (p + length > size) {
            return -1;
        }
        p += length;
        ++blocks;
    }
    return blocks;
}

FlashImage& Image() {
    static FlashImage image;  // reused, as the dialog reuses its buffer between downloads
    return image;
}

// An image whose buffer holds `start` values (start >= kFullStart) when a scan begins: four
// whole blocks up to kFullStart, then values of 0 (two to a 2-byte block), so the tail's
// blocks begin where they would behind kFullStart + n zeros, while every walk of the layout
// stays short. Filled once, then cut back and topped up for each input.
constexpr int kFullStart = kImageCapacity - 32;

FlashImage& NearlyFullImage(int start) {
    static FlashImage image;
    static const bool filled = [] {
        // 3 blocks of 0xFFFF + 2 bytes and one of 0xFFDB + 2: 262112 bytes in all.
        const std::string payload = std::string(2 * 0xFFFF, '0');
        const std::string text = "FFFF" + payload + "FFFF" + payload + "FFFF" + payload + "FFDB" +
                                 std::string(2 * 0xFFDB, '0');
        image.LoadFromText(text);
        return image.ImageSize() == kFullStart;
    }();
    Expect(filled, "cannot fill the buffer");
    image.Truncate(kFullStart);
    image.LoadFromText(std::string(2 * static_cast<std::size_t>(start - kFullStart), '0'));
    Expect(image.ImageSize() == start, "cannot fill the buffer to the start");
    return image;
}

void CheckVerdict(const FlashImage& image, const LoadResult& load) {
    const ImageCheck check = image.Check(load);
    const int walked = CountTilingBlocks(image.Data(), load.size);
    switch (check.verdict) {
        case ImageVerdict::TooLarge:
            Expect(load.tooLarge, "TooLarge without the flag");
            break;
        case ImageVerdict::Empty:
            Expect(!load.tooLarge && load.size == 0, "Empty with bytes loaded");
            break;
        case ImageVerdict::Damaged:
            Expect(!load.tooLarge && load.size > 0 && walked < 0, "Damaged but the blocks tile");
            Expect(check.layout.broken.has_value(), "Damaged without a broken block");
            break;
        case ImageVerdict::Ok:
            Expect(!load.tooLarge && load.size > 0, "Ok for an empty or refused load");
            Expect(walked > 0, "Ok but the blocks do not tile");
            Expect(check.layout.count == walked, "Ok with the wrong block count");
            Expect(!check.layout.broken && check.layout.last &&
                       check.layout.last->offset + check.layout.last->length == load.size,
                   "Ok but the last block does not end the image");
            break;
        default:
            Fail("unknown verdict");
    }
}

// Scans `text` into `image`, which holds `start` values already, and checks the scan and
// the verdict.
void CheckLoad(FlashImage& image, std::string_view text, int start) {
    Expect(image.ImageSize() == start, "the buffer does not hold the start values");
    const LoadResult load = image.LoadFromText(text);

    Expect(load.size == image.ImageSize(), "the result's size is not the image size");
    Expect(load.size >= start && load.size <= kImageCapacity, "size outside the buffer");
    Expect(!load.tooLarge || load.size == kImageCapacity, "refused before the buffer was full");
    Expect(!(load.tooLarge && load.textLeft), "a refused load also reports text left");

    const Reference ref = ScanWithFscanf(text, static_cast<std::size_t>(kImageCapacity - start));
    Expect(ref.overflow == load.tooLarge, "the refusal is not where the values outrun the buffer");
    Expect(ref.bytes.size() == static_cast<std::size_t>(load.size - start),
           "the value count differs from fscanf's");
    Expect(SameBytes(ref.bytes.data(), image.Data() + start, ref.bytes.size()),
           "a value differs from fscanf's");
    CheckVerdict(image, load);
}

void CheckLoadFromStart(std::string_view text) {
    FlashImage& image = Image();
    image.Truncate(0);
    CheckLoad(image, text, 0);
}

// The same text through a file must load the same bytes as from memory.
void CheckFileLoadAgrees(std::string_view text) {
    FlashImage& image = Image();
    const std::vector<std::uint8_t> fromText(image.Data(), image.Data() + image.ImageSize());

    const std::string& path = fuzz::WriteScratchFile(text);
    image.Truncate(0);
    Expect(image.Open(path), "cannot open the scratch file");
    const LoadResult load = image.LoadFlashImage();
    image.Close();
    Expect(static_cast<std::size_t>(load.size) == fromText.size(),
           "the file loads a different count");
    Expect(SameBytes(fromText.data(), image.Data(), fromText.size()),
           "the file loads different bytes");

    // Read into memory first (as for its hash): the same load. Read only to half its length:
    // the same load when the scan ends before the cut, else refused as too large.
    const FlashFile whole = ReadFlashFile(path);
    image.Truncate(0);
    const LoadResult fromMemory = image.LoadFlashImage(whole);
    Expect(whole.Whole() && fromMemory.size == load.size && fromMemory.tooLarge == load.tooLarge &&
               fromMemory.textLeft == load.textLeft,
           "the file read into memory loads differently");
    Expect(SameBytes(fromText.data(), image.Data(), fromText.size()),
           "the file read into memory loads different bytes");
    const FlashFile half = ReadFlashFile(path, text.size() / 2);
    image.Truncate(0);
    const LoadResult cut = image.LoadFlashImage(half);
    const bool same = cut.size == load.size && cut.tooLarge == load.tooLarge &&
                      cut.textLeft == load.textLeft && cut.stopLine == load.stopLine &&
                      cut.stopColumn == load.stopColumn;
    Expect(same || (cut.tooLarge && half.tooLong), "a file cut short loads as another file");
}

constexpr std::size_t kChunk = 65536;  // the file reader's chunk

}  // namespace
}  // namespace tamberlow

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberlow;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view tail(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (flags & 0xC0) {
        case 0x80: {
            std::string text(kChunk - 32 + (flags & 0x3F), ' ');
            text.append(tail);
            CheckLoadFromStart(text);
            CheckFileLoadAgrees(text);
            break;
        }
        case 0xC0: {
            const int start = kFullStart + (flags & 0x3F) % 33;
            CheckLoad(NearlyFullImage(start), tail, start);
            break;
        }
        default:
            CheckLoadFromStart(tail);
            CheckFileLoadAgrees(tail);
            break;
    }
    return 0;
}
