// Fuzz target: the flash update file scanner and the checks that judge what it loaded.
//
// Input: a flag byte, then the file's text. With the flag's top three bits set the text is
// put behind a run of "00" values that nearly fills the buffer, so short inputs reach the
// capacity limit and the refusal of one value too many. Such inputs take about 100 times
// longer than the others, hence the rarer flag.
//
// Checked for every input, besides what AddressSanitizer and UBSan catch:
//  - the load stores at most kImageCapacity bytes and reports the count it stored;
//  - the bytes equal what the C library's "%2X" scan of the same stream gives (fmemopen +
//    fscanf), value for value, up to the buffer's capacity, and the refusal flag agrees
//    (glibc's one difference, "0x", is described at ScanWithFscanf);
//  - the verdict agrees with an independent walk of the blocks: Ok exactly when every
//    header is whole and every block ends inside the image, the last one at its very end,
//    with the block count the walk gives;
//  - loading the same text from a file stream gives the same result as from memory.
// Linear time is held by libFuzzer's -timeout.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FlashImage.h"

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

// The C library's scan of the same bytes, stopped one value past the capacity. glibc reads
// "0x" at the start of a value as the value 0 (the prefix is taken, the width is used up);
// the loader follows the other common reading, in which "0x" yields no value and ends the
// image, so the reference stops there too. Everything else must agree byte for byte.
struct Reference {
    std::vector<std::uint8_t> bytes;
    bool tooLarge = false;
};

bool AtHexPrefix(std::FILE* stream) {
    const long pos = std::ftell(stream);
    const int first = std::fgetc(stream);
    const int second = std::fgetc(stream);
    std::fseek(stream, pos, SEEK_SET);
    return first == '0' && (second == 'x' || second == 'X');
}

Reference ScanWithFscanf(std::string_view text) {
    Reference ref;
    if (text.empty()) {
        return ref;
    }
    std::FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    Expect(stream != nullptr, "fmemopen failed");
    unsigned value = 0;
    for (;;) {
        if (std::fscanf(stream, " ") == EOF || AtHexPrefix(stream) ||
            std::fscanf(stream, "%2X", &value) != 1) {
            break;
        }
        if (ref.bytes.size() == static_cast<std::size_t>(kImageCapacity)) {
            ref.tooLarge = true;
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
    return p == size ? blocks : -1;
}

FlashImage& Image() {
    static FlashImage image;  // reused, as the dialog reuses its buffer between downloads
    return image;
}

LoadResult CheckLoad(std::string_view text, bool compareWithFscanf) {
    FlashImage& image = Image();
    image.m_nImageSize = 0;
    const LoadResult load = image.LoadFromText(text);

    Expect(load.size == image.m_nImageSize, "the result's size is not the image size");
    Expect(load.size >= 0 && load.size <= kImageCapacity, "size outside the buffer");
    Expect(!load.tooLarge || load.size == kImageCapacity, "refused before the buffer was full");
    Expect(!(load.tooLarge && load.textLeft), "a refused load also reports text left");

    if (compareWithFscanf) {
        const Reference ref = ScanWithFscanf(text);
        Expect(ref.tooLarge == load.tooLarge, "the refusal differs from fscanf's count");
        Expect(ref.bytes.size() == static_cast<std::size_t>(load.size),
               "the value count differs from fscanf's");
        Expect(SameBytes(ref.bytes.data(), image.Data(), ref.bytes.size()),
               "a value differs from fscanf's");
    }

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
    return load;
}

// The same text through a FILE stream must load the same bytes. The file path reads in
// 64 KiB chunks; the long texts put a chunk edge among the fuzzed characters.
void CheckFileLoadAgrees(std::string_view text) {
    FlashImage& image = Image();
    const std::vector<std::uint8_t> fromText(image.Data(), image.Data() + image.m_nImageSize);
    const int textSize = image.m_nImageSize;

    std::FILE* stream =
        text.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    Expect(stream != nullptr, "cannot open a stream over the text");
    image.m_nImageSize = 0;
    image.m_pImageFile = stream;
    const LoadResult load = image.LoadFlashImage();
    image.m_pImageFile = nullptr;
    std::fclose(stream);
    Expect(load.size == textSize, "the file stream loads a different count");
    Expect(SameBytes(fromText.data(), image.Data(), fromText.size()),
           "the file stream loads different bytes");
}

constexpr std::size_t kPrefixSpread = 32;  // prefix lengths kImageCapacity - 16 .. + 15

const std::string& ZeroValues() {
    static const std::string zeros(2 * (kImageCapacity + kPrefixSpread), '0');
    return zeros;
}

}  // namespace
}  // namespace tamberlow

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberlow;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view tail(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((flags & 0xE0) != 0xE0) {
        CheckLoad(tail, true);
        CheckFileLoadAgrees(tail);
        return 0;
    }
    // kImageCapacity - 16 .. kImageCapacity + 15 values of 00 in front of the tail. A 00 00
    // header is an empty block, so the prefix itself tiles. Every value takes exactly two
    // characters, so the tail scans as it would on its own.
    const std::size_t values = kImageCapacity - 16 + (flags & 0x1F);
    std::string text(ZeroValues().data(), 2 * values);
    text.append(tail);
    // fscanf over 262144 values is slow: compare only the tail's values with its scan.
    const LoadResult load = CheckLoad(text, false);
    CheckFileLoadAgrees(text);  // the 64 KiB chunk edge at 524288 falls near the tail
    const Reference ref = ScanWithFscanf(tail);
    const std::size_t total = values + ref.bytes.size() + (ref.tooLarge ? 1 : 0);
    Expect(load.tooLarge == (total > kImageCapacity),
           "the capacity limit is not where the values run out");
    if (total <= kImageCapacity) {
        Expect(SameBytes(ref.bytes.data(), Image().Data() + values, ref.bytes.size()),
               "a value behind the prefix differs from fscanf's");
    }
    return 0;
}
