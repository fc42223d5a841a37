#include "download/FlashImage.h"

#include <cerrno>

#include "download/FilePath.h"

namespace tamberlow {
namespace {

// A character source for the scanner: Peek() returns the next byte (0..255) or -1 at the
// end, Advance() moves past it. Line and column are counted here, once per byte. A source
// whose end came from a failed read says so in m_bReadFailed.
class SourceBase {
public:
    void Count(int c) {
        if (c == '\n') {
            ++m_nLine;
            m_nColumn = 1;
        } else {
            ++m_nColumn;
        }
    }
    long m_nLine = 1;
    long m_nColumn = 1;
    bool m_bReadFailed = false;  // Peek() met a failed read
    int m_nReadError = 0;        // its errno
    bool m_bCutShort = false;    // Peek() met the end of what was read of a longer file
};

// Text in memory: a whole text, or the bytes of a file read beforehand, whose end may be a
// failed read or the limit of the read rather than the end of the file.
class TextSource : public SourceBase {
public:
    explicit TextSource(std::string_view text) : m_text(text) {}
    explicit TextSource(const FlashFile& file)
        : m_text(file.bytes),
          m_bFailsAfter(file.readFailed),
          m_nErrorAfter(file.readError),
          m_bGoesOn(file.tooLong) {}
    int Peek() {
        if (m_nPos < m_text.size()) {
            return static_cast<unsigned char>(m_text[m_nPos]);
        }
        if (m_bFailsAfter) {
            m_bReadFailed = true;
            m_nReadError = m_nErrorAfter;
        } else if (m_bGoesOn) {
            m_bCutShort = true;
        }
        return -1;
    }
    void Advance() { Count(static_cast<unsigned char>(m_text[m_nPos++])); }

private:
    std::string_view m_text;
    std::size_t m_nPos = 0;
    bool m_bFailsAfter = false;
    int m_nErrorAfter = 0;
    bool m_bGoesOn = false;
};

// Reads the stream in large chunks: one fread per 64 KiB instead of one call per byte. A
// chunk is read only when the scan needs its first byte, so a read that fails behind the
// text that ends the scan goes unnoticed, as the rest of the file does.
class FileSource : public SourceBase {
public:
    explicit FileSource(std::FILE* file) : m_pFile(file) {}
    int Peek() {
        if (m_nPos == m_nEnd && !Fill()) {
            return -1;
        }
        return m_abBuffer[m_nPos];
    }
    void Advance() { Count(m_abBuffer[m_nPos++]); }

private:
    // The next chunk; false at the end of the file and after a failed read. A short chunk
    // is the last: fread gives less only at the end of the file or at a failed read. When
    // the read failed, the bytes before the failure still come first; the failure is met
    // only when the scan wants the byte after them.
    bool Fill() {
        if (m_bLast) {
            m_bReadFailed = m_bFailed;
            return false;
        }
        if (m_pFile == nullptr) {
            return false;
        }
        errno = 0;
        m_nPos = 0;
        m_nEnd = std::fread(m_abBuffer, 1, sizeof m_abBuffer, m_pFile);
        if (m_nEnd < sizeof m_abBuffer) {
            m_bLast = true;
            if (std::ferror(m_pFile)) {
                m_bFailed = true;
                m_nReadError = errno;
            }
        }
        return m_nEnd > 0 || Fill();
    }
    std::FILE* m_pFile;
    unsigned char m_abBuffer[65536];
    std::size_t m_nPos = 0;
    std::size_t m_nEnd = 0;
    bool m_bLast = false;    // the chunk in the buffer is the last one
    bool m_bFailed = false;  // a read failed after the bytes in the buffer
};

bool IsSpace(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int HexDigit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Scans one value as "%2X" would. Returns false when no value can be scanned; then
// `line`/`column` tell where the unscannable text begins (-1 at the end of the input).
template <typename Source>
bool ScanValue(Source& src, std::uint8_t& value, long& line, long& column) {
    while (IsSpace(src.Peek())) {
        src.Advance();
    }
    line = src.m_nLine;
    column = src.m_nColumn;
    if (src.Peek() < 0) {
        line = column = -1;
        return false;
    }

    int width = 2;
    bool negative = false;
    if (src.Peek() == '+' || src.Peek() == '-') {
        negative = src.Peek() == '-';
        src.Advance();
        --width;
    }

    unsigned magnitude = 0;
    int digits = 0;
    if (width == 2 && src.Peek() == '0') {
        // "0x" fills the whole width with a prefix and leaves no room for a digit.
        src.Advance();
        if (src.Peek() == 'x' || src.Peek() == 'X') {
            src.Advance();
            return false;
        }
        digits = 1;
        --width;
    }
    for (; width > 0 && HexDigit(src.Peek()) >= 0; --width, ++digits) {
        magnitude = magnitude * 16 + static_cast<unsigned>(HexDigit(src.Peek()));
        src.Advance();
    }
    if (digits == 0) {
        return false;
    }
    value = static_cast<std::uint8_t>(negative ? 0u - magnitude : magnitude);
    return true;
}

template <typename Source>
LoadResult Load(Source& src, std::uint8_t* image, int& size) {
    LoadResult result;
    std::uint8_t value = 0;
    long line = 0;
    long column = 0;
    while (ScanValue(src, value, line, column)) {
        if (size >= kImageCapacity) {
            result.tooLarge = true;
            break;
        }
        image[size++] = value;
    }
    if (src.m_bReadFailed) {
        result.readFailed = true;
        result.readError = src.m_nReadError;
    } else if (src.m_bCutShort) {
        // The bytes past the limit were never read: the file is judged too large, whatever
        // they hold.
        result.tooLarge = true;
    } else if (!result.tooLarge && line > 0) {
        result.textLeft = true;
        result.stopLine = line;
        result.stopColumn = column;
    }
    result.size = size;
    return result;
}

}  // namespace

FlashImage::FlashImage() = default;

std::uint8_t* FlashImage::Buffer() {
    // Made at the first load: a downloader that sends a shared image never needs its own.
    if (!m_abImage) {
        m_abImage.reset(new std::uint8_t[kImageCapacity]());
    }
    return m_abImage.get();
}

FlashImage::~FlashImage() {
    Close();
}

bool FlashImage::Open(const std::string& path, int* osError) {
    Close();
    m_pImageFile = OpenFile(path, "rb");
    if (m_pImageFile == nullptr && osError != nullptr) {
        *osError = errno;
    }
    return m_pImageFile != nullptr;
}

void FlashImage::Open(std::FILE* stream) {
    Close();
    m_pImageFile = stream;
}

void FlashImage::Close() {
    if (m_pImageFile != nullptr) {
        std::fclose(m_pImageFile);
        m_pImageFile = nullptr;
    }
}

LoadResult FlashImage::LoadFlashImage() {
    // FileSource carries a 64 KiB buffer: keep it off the caller's (possibly small) stack.
    auto source = std::make_unique<FileSource>(m_pImageFile);
    return Load(*source, Buffer(), m_nImageSize);
}

LoadResult FlashImage::LoadFlashImage(const FlashFile& file) {
    TextSource source(file);
    return Load(source, Buffer(), m_nImageSize);
}

LoadResult FlashImage::LoadFromText(std::string_view text) {
    TextSource source(text);
    return Load(source, Buffer(), m_nImageSize);
}

void FlashImage::Truncate(int size) {
    if (size >= 0 && size < m_nImageSize) {
        m_nImageSize = size;
    }
}

ImageCheck FlashImage::Check(const LoadResult& load) const {
    ImageCheck check;
    for (const Block& block : Blocks()) {
        if (!block.whole) {
            check.layout.broken = block;
            break;
        }
        ++check.layout.count;
        if (!check.layout.first) {
            check.layout.first = block;
        }
        check.layout.last = block;
    }
    if (load.readFailed) {
        check.verdict = ImageVerdict::Unreadable;
    } else if (load.tooLarge) {
        check.verdict = ImageVerdict::TooLarge;
    } else if (m_nImageSize <= 0) {
        check.verdict = ImageVerdict::Empty;
    } else if (check.layout.broken) {
        check.verdict = ImageVerdict::Damaged;
    } else {
        check.verdict = ImageVerdict::Ok;
    }
    return check;
}

BlockIterator::BlockIterator(const FlashImage& image) : m_pImage(&image) {
    Reach(0);
}

BlockIterator& BlockIterator::operator++() {
    Reach(m_block.whole ? m_block.offset + m_block.length : m_pImage->ImageSize());
    return *this;
}

void BlockIterator::Reach(int offset) {
    const int size = m_pImage->ImageSize();
    if (offset >= size) {
        m_pImage = nullptr;
        return;
    }
    const std::uint8_t* image = m_pImage->Data();
    m_block.offset = offset;
    if (size - offset < 2) {
        m_block.length = 1;  // a header needs two bytes
        m_block.whole = false;
        return;
    }
    m_block.length = (image[offset] << 8 | image[offset + 1]) + 2;
    m_block.whole = m_block.length <= size - offset;
}

}  // namespace tamberlow
