/*
 * Loads one image file, judges it as a download would and prints the finding as one JSON object or
 * as aligned text. RunInspect opens, loads and closes the file, then has the image checked, which
 * yields a verdict and the block layout. The verdict becomes a DownloadEnd and that becomes the
 * exit code, so both output forms return the same code. A file that cannot be opened or read
 * leaves early through Unusable, before any check.
 */
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/Commands.h"
#include "cli/ImageJson.h"
#include "download/FlashImage.h"
#include "messages/Messages.h"
#include "records/Json.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

// An absent block is written as null, so its key is still present in the object.
void AddBlock(records::JsonObject& out, std::string_view key, const std::optional<Block>& block) {
    block ? out.Object(key, BlockJson(*block)) : out.Null(key);
}

// An absent block prints no line at all, unlike the JSON form.
void PrintBlock(const char* label, const std::optional<Block>& block) {
    if (block) {
        std::printf("%-14s offset %d, %d bytes\n", label, block->offset, block->length);
    }
}

// A file that could not be opened (FileNotFound) or read (FileUnreadable): the message and
// the OS's reason, and nothing about the image.
int Unusable(const std::string& file, DownloadEnd end, int osError, bool json) {
    const std::string_view message = OutcomeMessage(end);
    // strerror(0) would describe success, so a failure that carries no error number gets its own
    // text.
    const std::string reason =
        file + ": " + (osError != 0 ? std::strerror(osError) : "the system gave no reason");
    if (json) {
        // As JSON the failure goes to stdout like any other result, while the text form goes to
        // stderr.
        records::JsonObject()
            .String("file", file)
            .String("outcome", OutcomeName(end))
            .Number("exit_code", kExitFileUnopenable)
            .String("message", message)
            .String("reason", reason)
            .WriteLine(stdout);
    } else {
        // A string_view need not end in a zero byte, so its length is passed as the precision,
        // which printf requires to be an int.
        std::fprintf(stderr, "%.*s\n%s\n", static_cast<int>(message.size()), message.data(),
                     reason.c_str());
    }
    return kExitFileUnopenable;
}

}  // namespace

int RunInspect(const std::string& file, bool json) {
    // Loaded and walked as the download loads and walks it.
    FlashImage image;
    int osError = 0;
    if (!image.Open(file, &osError)) {
        return Unusable(file, DownloadEnd::FileNotFound, osError, json);
    }
    const LoadResult load = image.LoadFlashImage();
    // Closed before the result is looked at, so the early return below leaves no open file behind.
    image.Close();
    if (load.readFailed) {
        return Unusable(file, DownloadEnd::FileUnreadable, load.readError, json);
    }

    const ImageCheck check = image.Check(load);
    const ImageVerdict verdict = check.verdict;
    const BlockLayout& layout = check.layout;
    const DownloadEnd end = EndFor(verdict);
    const int exitCode = ExitCodeFor(end);
    const bool accepted = verdict == ImageVerdict::Ok;

    if (json) {
        records::JsonObject out;
        out.String("file", file).Number("bytes", load.size).Number("blocks", layout.count);
        AddBlock(out, "first_block", layout.first);
        AddBlock(out, "last_block", layout.last);
        AddBlock(out, "broken_block", layout.broken);
        AddStoppedAt(out, load);
        out.String("verdict", VerdictName(verdict)).Bool("accepted", accepted);
        // An accepted image maps to DownloadEnd::Written, but nothing was written here, so outcome
        // and message are null instead of claiming it.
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
    std::printf("%-14s %d\n", "blocks:", layout.count);
    PrintBlock("first block:", layout.first);
    PrintBlock("last block:", layout.last);
    if (layout.broken) {
        if (layout.broken->length == 1) {
            std::printf("%-14s a lone header byte at offset %d\n",
                        "broken block:", layout.broken->offset);
        } else {
            // The last number is what remains from the block's offset: with 100 bytes loaded and a
            // 20-byte block at offset 90, only 10 are left.
            std::printf("%-14s offset %d, %d bytes, but only %d are left\n",
                        "broken block:", layout.broken->offset, layout.broken->length,
                        load.size - layout.broken->offset);
        }
    }
    // Tested apart from the verdict, so the line appears for accepted and refused images alike.
    if (load.textLeft) {
        std::printf("%-14s line %ld, column %ld: text that is not a value; the rest is ignored\n",
                    "scan stopped:", load.stopLine, load.stopColumn);
    }
    if (accepted) {
        std::printf("%-14s accepted: the download sends %d blocks\n", "verdict:", layout.count);
    } else {
        const std::string_view message = OutcomeMessage(end);
        std::printf("%-14s refused: %.*s\n", "verdict:", static_cast<int>(message.size()),
                    message.data());
    }
    return exitCode;
}

}  // namespace tamberlow::cli
