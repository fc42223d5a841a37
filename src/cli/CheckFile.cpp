#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/Commands.h"
#include "cli/ExitCode.h"
#include "download/FlashImage.h"
#include "cli/Json.h"
#include "download/Messages.h"

namespace tamberlow::cli {
namespace {

struct Block {
    int offset = 0;
    int length = 0;  // header included
};

// The block layout of a loaded image, walked as the download walks it.
struct Layout {
    int whole = 0;               // blocks that lie inside the loaded bytes
    std::optional<Block> first;  // of those
    std::optional<Block> last;
    std::optional<Block> broken;  // runs past the end (length 1: a lone header byte)
};

Layout WalkBlocks(const FlashImage& image, int size) {
    Layout layout;
    for (int p = 0; p < size;) {
        if (p + 1 >= size) {
            layout.broken = Block{p, 1};
            break;
        }
        const Block block{p, image.BlockLength(p)};
        if (p + block.length > size) {
            layout.broken = block;
            break;
        }
        ++layout.whole;
        if (!layout.first) {
            layout.first = block;
        }
        layout.last = block;
        p += block.length;
    }
    return layout;
}

JsonObject BlockJson(const Block& block) {
    return JsonObject().Number("offset", block.offset).Number("length", block.length);
}

void PrintBlock(const char* label, const std::optional<Block>& block) {
    if (block) {
        std::printf("%-14s offset %d, %d bytes\n", label, block->offset, block->length);
    }
}

int Unopenable(const std::string& file, int osError, bool json) {
    const std::string_view message = OutcomeMessage(DownloadEnd::FileNotFound);
    const std::string reason = file + ": " + std::strerror(osError);
    if (json) {
        JsonObject()
            .String("file", file)
            .String("outcome", OutcomeName(DownloadEnd::FileNotFound))
            .Number("exit_code", kExitFileUnopenable)
            .String("message", message)
            .String("reason", reason)
            .WriteLine(stdout);
    } else {
        std::fprintf(stderr, "%.*s\n%s\n", static_cast<int>(message.size()), message.data(),
                     reason.c_str());
    }
    return kExitFileUnopenable;
}

}  // namespace

int RunInspect(const std::string& file, bool json) {
    // Loaded as the download loads it: the same scan of the same stream.
    FlashImage image;
    image.m_pImageFile = std::fopen(file.c_str(), "rb");
    if (image.m_pImageFile == nullptr) {
        return Unopenable(file, errno, json);
    }
    const LoadResult load = image.LoadFlashImage();
    std::fclose(image.m_pImageFile);
    image.m_pImageFile = nullptr;

    const ImageVerdict verdict = image.Check(load);
    const Layout layout = WalkBlocks(image, load.size);
    const DownloadEnd end = EndFor(verdict);
    const int exitCode = ExitCodeFor(verdict);
    const bool accepted = verdict == ImageVerdict::Ok;

    if (json) {
        JsonObject out;
        out.String("file", file).Number("bytes", load.size).Number("blocks", layout.whole);
        layout.first ? out.Object("first_block", BlockJson(*layout.first))
                     : out.Null("first_block");
        layout.last ? out.Object("last_block", BlockJson(*layout.last)) : out.Null("last_block");
        layout.broken ? out.Object("broken_block", BlockJson(*layout.broken))
                      : out.Null("broken_block");
        if (load.textLeft) {
            out.Object(
                "stopped_at",
                JsonObject().Number("line", load.stopLine).Number("column", load.stopColumn));
        } else {
            out.Null("stopped_at");
        }
        out.String("verdict", VerdictName(verdict)).Bool("accepted", accepted);
        if (accepted) {
            out.Null("outcome").Null("message");
        } else {
            out.String("outcome", OutcomeName(end)).String("message", OutcomeMessage(end));
        }
        out.Number("exit_code", exitCode).WriteLine(stdout);
        return exitCode;
    }

    std::printf("%-14s %s\n", "file:", file.c_str());
    std::printf(
        "%-14s %d%s\n", "bytes loaded:", load.size,
        verdict == ImageVerdict::TooLarge ? " (the buffer is full; the file holds more)" : "");
    std::printf("%-14s %d\n", "blocks:", layout.whole);
    PrintBlock("first block:", layout.first);
    PrintBlock("last block:", layout.last);
    if (layout.broken) {
        if (layout.broken->length == 1) {
            std::printf("%-14s a lone header byte at offset %d\n",
                        "broken block:", layout.broken->offset);
        } else {
            std::printf("%-14s offset %d, %d bytes, but only %d are left\n",
                        "broken block:", layout.broken->offset, layout.broken->length,
                        load.size - layout.broken->offset);
        }
    }
    if (load.textLeft) {
        std::printf("%-14s line %ld, column %ld: text that is not a value; the rest is ignored\n",
                    "scan stopped:", load.stopLine, load.stopColumn);
    }
    if (accepted) {
        std::printf("%-14s accepted: the download sends %d blocks\n", "verdict:", layout.whole);
    } else {
        const std::string_view message = OutcomeMessage(end);
        std::printf("%-14s refused: %.*s\n", "verdict:", static_cast<int>(message.size()),
                    message.data());
    }
    return exitCode;
}

}  // namespace tamberlow::cli
