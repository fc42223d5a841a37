#include "download/FlashFile.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "download/FilePath.h"

namespace tamberlow {

FlashFile ReadFlashFile(const std::string& path, std::size_t limit) {
    std::FILE* stream = OpenFile(path, "rb");
    if (stream == nullptr) {
        FlashFile file;
        file.openError = errno;
        return file;
    }
    FlashFile file = ReadFlashFile(stream, limit);
    std::fclose(stream);
    return file;
}

FlashFile ReadFlashFile(std::FILE* stream, std::size_t limit) {
    FlashFile file;
    file.opened = true;
    // On the heap: the caller may be a board's thread with a small stack.
    std::vector<char> chunk(64 * 1024);
    while (true) {
        // One byte past the limit tells a file that goes on from one that ends there.
        const std::size_t want = std::min(chunk.size(), limit - file.bytes.size() + 1);
        errno = 0;
        const std::size_t got = std::fread(chunk.data(), 1, want, stream);
        file.bytes.append(chunk.data(), got);
        if (file.bytes.size() > limit) {
            file.bytes.resize(limit);
            file.tooLong = true;
            return file;
        }
        // fread gives less than asked only at the end of the file or at a failed read.
        if (got < want) {
            if (std::ferror(stream)) {
                file.readFailed = true;
                file.readError = errno;
            }
            return file;
        }
    }
}

}  // namespace tamberlow
