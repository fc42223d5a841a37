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
// A read that fails (the stream's error flag, not its end: a directory, an I/O error of the
// disk or the network share) also ends the scan, and the load says so: whatever was read
// before is never taken for the whole file.
//
// The loaded image is a run of blocks: a 2-byte big-endian payload length L, then L bytes.
// A block is L + 2 bytes on the wire, header included. Blocks() is the one walk of that
// layout: the check before sending, the transfer and `inspect` all go through it.
//
// The buffer holds kImageCapacity bytes and lives on the heap. It is not cleared between
// loads; only the first ImageSize() bytes belong to the current file.
//
// A FlashImage owns its file: Open() opens it, Close() or the destructor closes it, and no
// other code sees the stream. A file read into memory beforehand (FlashFile) loads without
// one, with the same scan and the same verdicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/FlashFile.h"

namespace tamberlow {

inline constexpr int kImageCapacity = 262144;  // bytes (256 KiB)

// How a load went. Check() judges what it left.
struct LoadResult {
    int size = 0;             // bytes stored (never more than kImageCapacity)
    bool tooLarge = false;    // the text holds more than kImageCapacity values, or (a load
                              // from a FlashFile) the scan needed bytes past its limit
    bool textLeft = false;    // scanning stopped at text that is not white space
    long stopLine = 0;        // 1-based line of that text (when textLeft)
    long stopColumn = 0;      // 1-based column, in bytes, of that text (when textLeft)
    bool readFailed = false;  // a read of the file failed before the scan could end
    int readError = 0;        // errno of that read (0 when the C library set none)
};

// One block of the loaded image, as the download sends it.
struct Block {
    int offset = 0;     // where it starts in the image
    int length = 0;     // on the wire, header included; 1 for a lone header byte at the end
    bool whole = true;  // false: it runs past the loaded bytes (then it is the last one walked)
    bool operator==(const Block&) const = default;
};

// The block layout of the loaded bytes, as one walk from offset 0 finds it.
struct BlockLayout {
    int count = 0;               // blocks that end inside the loaded bytes
    std::optional<Block> first;  // the first and the last of those
    std::optional<Block> last;
    std::optional<Block> broken;  // the block that runs past the end, if any
};

// What the download makes of a loaded image, in the order the checks are made.
enum class ImageVerdict {
    Ok,          // at least one block, and the blocks tile the loaded bytes exactly
    Unreadable,  // a read of the file failed: the loaded bytes may be any part of it
    TooLarge,    // more than kImageCapacity values
    Empty,       // no bytes loaded
    Damaged,     // a block runs past the end, or a lone header byte is left over
};

// The verdict on a load and the layout it was judged by.
struct ImageCheck {
    ImageVerdict verdict = ImageVerdict::Empty;
    BlockLayout layout;
};

class FlashImage;

// Walks the blocks of an image: each starts where the one before ended, from offset 0 to
// the loaded size; a block that runs past the loaded bytes ends the walk after itself.
// The image must not be loaded again while a walk is under way.
class BlockIterator {
public:
    using value_type = Block;
    using difference_type = std::ptrdiff_t;

    BlockIterator() = default;
    explicit BlockIterator(const FlashImage& image);  // at the first block

    const Block& operator*() const { return m_block; }
    const Block* operator->() const { return &m_block; }
    BlockIterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return m_pImage == nullptr; }

private:
    void Reach(int offset);  // the block at `offset`, or the end of the walk
    const FlashImage* m_pImage = nullptr;
    Block m_block;
};

struct BlockRange {
    const FlashImage& image;
    BlockIterator begin() const { return BlockIterator(image); }
    std::default_sentinel_t end() const { return {}; }
};

class FlashImage {
public:
    FlashImage();
    ~FlashImage();  // closes the file if it is still open
    FlashImage(const FlashImage&) = delete;
    FlashImage& operator=(const FlashImage&) = delete;

    // Opens the flash update file at `path` for reading, as binary, closing one still open.
    // False when it cannot be opened; then `osError` (when given) receives errno.
    bool Open(const std::string& path, int* osError = nullptr);

    // Takes `stream`, open for reading, as the flash update file (a pipe, a stream that a
    // test made), closing one still open. The image owns it from now on and closes it.
    void Open(std::FILE* stream);

    // Closes the file if one is open. Never fails.
    void Close();

    bool IsOpen() const { return m_pImageFile != nullptr; }

    // Scans the open file from its current position into the buffer, starting at index
    // ImageSize(), and leaves the new count in ImageSize(). Neither opens nor closes the file;
    // with no file open it loads nothing. A read that fails is reported in the result
    // (readFailed), never taken for the end of the file.
    LoadResult LoadFlashImage();

    // The same scan over `file`, read beforehand (ReadFlashFile), as the scan of the open
    // file would go: a scan that needs a byte after the bytes read meets their failed read
    // (readFailed), or, for a file longer than the limit, the part not read (tooLarge).
    // `file` is only read; no file is opened.
    LoadResult LoadFlashImage(const FlashFile& file);

    // The same scan over text in memory (used by tests and the fuzzer).
    LoadResult LoadFromText(std::string_view text);

    // Keeps the first `size` loaded bytes (0 <= size <= ImageSize()) and forgets the rest:
    // the next load stores from there. The download truncates to 0 before it loads.
    void Truncate(int size);

    // The blocks of the loaded bytes, in order (see BlockIterator).
    BlockRange Blocks() const { return BlockRange{*this}; }

    // Walks the blocks once and judges the last load (see ImageVerdict). The layout is
    // filled in for every verdict, so a refused image can still be described.
    ImageCheck Check(const LoadResult& load) const;

    // The loaded bytes; null before the first load (the buffer is made then).
    const std::uint8_t* Data() const { return m_abImage.get(); }
    int ImageSize() const { return m_nImageSize; }

private:
    std::uint8_t* Buffer();  // the image buffer, made on first use

    std::FILE* m_pImageFile = nullptr;          // the file while a download reads it
    std::unique_ptr<std::uint8_t[]> m_abImage;  // kImageCapacity bytes, once loaded into
    int m_nImageSize = 0;                       // bytes loaded
};

}  // namespace tamberlow
