// FlashImage: the flash update file and the image buffer.
//
// A flash update file is text: hexadecimal byte values of one or two digits (either case),
// separated by any white space or by none. "0A1B", "0A 1B" and "0a\n1b" all give 0x0A 0x1B.
// Each value is scanned as the C directive "%2X" scans it, written out here so that every
// platform reads a file the same way:
//   - white space (blank, \t, \n, \v, \f, \r) is skipped first;
//   - a value takes at most two characters; an optional + or - uses one of them;
//   - "0x" / "0X" uses up the width and yields no value;
//   - a negative value is stored as its low byte (-1 gives 0xFF, -A gives 0xF6).
// The first text at which no value can be scanned (end of file, a colon, a letter past F,
// "0x") ends the image; the rest of the file is ignored.
//
// The loaded image is a run of blocks: a 2-byte big-endian payload length L, then L bytes.
// A block is L + 2 bytes on the wire, header included.
//
// The buffer holds kImageCapacity bytes and lives on the heap. It is not cleared between
// loads; only the first m_nImageSize bytes belong to the current file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace tamberlow {

inline constexpr int kImageCapacity = 262144;  // bytes (256 KiB)

// How a load went. A load never fails by itself; the checks below judge what it left.
struct LoadResult {
    int size = 0;           // bytes stored (never more than kImageCapacity)
    bool tooLarge = false;  // the text holds more than kImageCapacity values
    bool textLeft = false;  // scanning stopped at text that is not white space
    long stopLine = 0;      // 1-based line of that text (when textLeft)
    long stopColumn = 0;    // 1-based column, in bytes, of that text (when textLeft)
};

// What the download makes of a loaded image, in the order the checks are made.
enum class ImageVerdict {
    Ok,        // at least one block, and the blocks tile the loaded bytes exactly
    TooLarge,  // more than kImageCapacity values
    Empty,     // no bytes loaded
    Damaged,   // a block runs past the end, or a lone header byte is left over
};

class FlashImage {
public:
    FlashImage();

    // Scans m_pImageFile from its current position into m_abImage, starting at index
    // m_nImageSize, and leaves the count in m_nImageSize. Neither opens nor closes the stream.
    LoadResult LoadFlashImage();

    // The same scan over text in memory (used by tests, the fuzzer and `inspect`).
    LoadResult LoadFromText(std::string_view text);

    // Block length at offset p, header included: (byte p << 8 | byte p+1) + 2.
    // Reads inside the buffer only: p and p + 1 must be below kImageCapacity.
    int BlockLength(int p) const { return (m_abImage[p] << 8 | m_abImage[p + 1]) + 2; }

    // Judges the last load (see ImageVerdict), and counts its blocks when it is Ok.
    ImageVerdict Check(const LoadResult& load, int* blockCount = nullptr) const;

    const std::uint8_t* Data() const { return m_abImage.get(); }

    std::FILE* m_pImageFile = nullptr;          // the file while a download reads it
    std::unique_ptr<std::uint8_t[]> m_abImage;  // kImageCapacity bytes
    int m_nImageSize = 0;                       // bytes loaded
};

}  // namespace tamberlow
