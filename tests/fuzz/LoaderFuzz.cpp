// Fuzz target: the flash update file scanner and the checks that judge what it loaded.
//
// Input: a flag byte, then the file's text (the tail). By the flag's top two bits:
//   0x00, 0x40  the tail is the whole file;
//   0x80        the tail comes after 65504 + (flag & 0x3F) blanks, so the 64 KiB chunk
//               edge of the file reader falls among the tail's characters;
//   0xC0        the buffer already holds kImageCapacity - 32 + (flag & 0x3F) % 33 values of 0
//               when the tail is scanned (the scan appends at m_nImageSize), so short
//               inputs reach the capacity limit and the refusal of one value too many.
//
// Checked for every input, besides what AddressSanitizer and UBSan catch:
//  - the load stores at most kImageCapacity bytes in all and reports the count it stored;
//  - the values equal what the C library's "%2X" scan of the same bytes gives (fmemopen +
//    fscanf), one for one, and the refusal comes exactly when the values outrun the buffer
//    (glibc's one difference, "0x", is described at ScanWithFscanf);
//  - the verdict agrees with an independent walk of the blocks: Ok exactly when every
//    header is whole and every block ends inside the image, the last one at its very end,
//    with the block count the walk gives;
//  - loading the text from a file stream gives the same result as from memory.
// Linear time is held by libFuzzer's -timeout.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "download/FlashImage.h"

namespace tamberlow {
namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "loader fuzz: %s\n", what);
    std::abort();
}

void Expect(bool holds, const char* what) {
    if (!holds) {
        Fail(what);
    }
}

bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;  // memcmp must not see an empty vector's null
}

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

void CheckVerdict(const LoadResult& load) {
    const FlashImage& image = Image();
    int blocks = -7;
    const ImageVerdict verdict = image.Check(load, &blocks);
    const int walked = CountTilingBlocks(image.Data(), load.size);
    switch (verdict) {
        case ImageVerdict::TooLarge:
            Expect(load.tooLarge, "TooLarge without the flag");
            break;
        case ImageVerdict::Empty:
            Expect(!load.tooLarge && load.size == 0, "Empty with bytes loaded");
            break;
        case ImageVerdict::Damaged:
            Expect(!load.tooLarge && load.size > 0 && walked < 0, "Damaged but the blocks tile");
            break;
        case ImageVerdict::Ok:
            Expect(!load.tooLarge && load.size > 0, "Ok for an empty or refused load");
            Expect(walked > 0, "Ok but the blocks do not tile");
            Expect(blocks == walked, "Ok with the wrong block count");
            break;
        default:
            Fail("unknown verdict");
    }
}

// Scans `text` into the buffer behind `start` values of 0 and checks the scan and the verdict.
void CheckLoad(std::string_view text, int start) {
    FlashImage& image = Image();
    std::memset(image.m_abImage.get(), 0, static_cast<std::size_t>(start));
    image.m_nImageSize = start;
    const LoadResult load = image.LoadFromText(text);

    Expect(load.size == image.m_nImageSize, "the result's size is not the image size");
    Expect(load.size >= start && load.size <= kImageCapacity, "size outside the buffer");
    Expect(!load.tooLarge || load.size == kImageCapacity, "refused before the buffer was full");
    Expect(!(load.tooLarge && load.textLeft), "a refused load also reports text left");

    const Reference ref = ScanWithFscanf(text, static_cast<std::size_t>(kImageCapacity - start));
    Expect(ref.overflow == load.tooLarge, "the refusal is not where the values outrun the buffer");
    Expect(ref.bytes.size() == static_cast<std::size_t>(load.size - start),
           "the value count differs from fscanf's");
    Expect(SameBytes(ref.bytes.data(), image.Data() + start, ref.bytes.size()),
           "a value differs from fscanf's");
    CheckVerdict(load);
}

// The same text through a FILE stream must load the same bytes as from memory.
void CheckFileLoadAgrees(std::string_view text) {
    FlashImage& image = Image();
    const std::vector<std::uint8_t> fromText(image.Data(), image.Data() + image.m_nImageSize);

    std::FILE* stream =
        text.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    Expect(stream != nullptr, "cannot open a stream over the text");
    image.m_nImageSize = 0;
    image.m_pImageFile = stream;
    const LoadResult load = image.LoadFlashImage();
    image.m_pImageFile = nullptr;
    std::fclose(stream);
    Expect(static_cast<std::size_t>(load.size) == fromText.size(),
           "the file stream loads a different count");
    Expect(SameBytes(fromText.data(), image.Data(), fromText.size()),
           "the file stream loads different bytes");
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
            CheckLoad(text, 0);
            CheckFileLoadAgrees(text);
            break;
        }
        case 0xC0:
            CheckLoad(tail, kImageCapacity - 32 + (flags & 0x3F) % 33);
            break;
        default:
            CheckLoad(tail, 0);
            CheckFileLoadAgrees(tail);
            break;
    }
    return 0;
}
