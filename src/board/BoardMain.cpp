// tamberlow-board: a virtual bootloader board on a pseudo-terminal.
//
// Prints the slave side's path as the first line of stdout, then answers blocks until
// Ctrl-C, SIGTERM or SIGHUP, until its host has opened the port and closed it again, or
// until it hangs up as told. Exit codes: 0 stopped, 1 no pseudo-terminal, 2 usage.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Version.h"
#include "board/VirtualBoard.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitNoTerminal = 1;
constexpr int kExitUsage = 2;

// A byte value written as 0x11, 17 or 021.
std::string ParseByte(const std::string& text, std::uint8_t& value) {
    // Both kinds of failure end in the message below: stoul throws on text without digits or out
    // of its range, while a leftover tail or a number above 255 falls through. The value is
    // written only on success.
    try {
        std::size_t used = 0;
        // Base 0 lets the prefix choose the base, so 021 is octal and gives 17. For "12z" used is
        // 2 of 3 characters, which is refused; -1 wraps to the largest unsigned long and fails the
        // range test.
        const unsigned long number = std::stoul(text, &used, 0);
        if (used == text.size() && number <= 0xFF) {
            value = static_cast<std::uint8_t>(number);
            return {};
        }
    } catch (const std::exception&) {
    }
    return "not a byte value (0..255, 0x00..0xFF): " + text;
}

// "K" or "K:N": reject block K N times (1 when N is left out).
std::string ParseRejection(const std::string& text, std::map<int, int>& rejections) {
    // The function throws for its own refusals too, so they share one message with those of stoi.
    try {
        std::size_t used = 0;
        const int block = std::stoi(text, &used, 10);
        int times = 1;
        // For "3:4" stoi stops at used = 1, where the colon is, and the rest "4" gives times = 4.
        // "3" is used up whole and keeps times = 1. "3:" leaves an empty rest, on which stoi
        // throws.
        if (used < text.size()) {
            if (text[used] != ':') {
                throw std::invalid_argument(text);
            }
            const std::string rest = text.substr(used + 1);
            std::size_t restUsed = 0;
            times = std::stoi(rest, &restUsed, 10);
            if (restUsed != rest.size()) {
                throw std::invalid_argument(text);
            }
        }
        if (block < 0 || times < 0) {
            throw std::invalid_argument(text);
        }
        // Repeated options for a block add up: 3 and then 3:4 make five rejections of block 3. A
        // new key starts from 0.
        rejections[block] += times;
        return {};
    } catch (const std::exception&) {
        return "expected BLOCK or BLOCK:TIMES, e.g. 3 or 3:2: " + text;
    }
}

// Text with the escapes \r, \n, \t and \\ turned into the characters they stand for.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // The increment steps over the escaped character, so it is not read again as plain text or
        // as the start of another escape.
        switch (text[++i]) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            // A doubled backslash comes through here as a single one. An unknown escape loses its
            // backslash: \q becomes q.
            default:
                out += text[i];
                break;
        }
    }
    return out;
}

// Looks for a minus sign anywhere in the text rather than at the number's value, so half a
// millisecond is written 0.5, not 5e-1. An empty result means that the text passes.
const CLI::Validator kNotNegative(
    [](const std::string& text) {
        return text.find('-') == std::string::npos ? std::string() : "must not be negative";
    },
    "");

}  // namespace

int main(int argc, char** argv) {
    tamberlow::BoardOptions options;
    options.logBlocks = true;
    options.stopWhenHostLeaves = true;

    CLI::App app{
        "A virtual ATmega128 bootloader board on a pseudo-terminal.\n"
        "Prints the path of the port to open (first line of stdout), then answers every\n"
        "block (2-byte big-endian length L, then L payload bytes) with one reply byte.\n"
        "Example:  tamberlow-board --pace --reject 2       (prints e.g. /dev/pts/4)\n"
        "          tamberlow-cli flash --port /dev/pts/4 image.hex\n"
        "Blocks are numbered by their place in the image from 0; a resend is the same block.\n"
        "Stops on Ctrl-C or SIGTERM, and when the host closes the port after opening it."};
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", "tamberlow-board " TAMBERLOW_VERSION,
                         "Print the version and exit");

    // These are taken as text and parsed after the command line, because CLI11 does not know the
    // K:N form. The defaults go through ParseByte as well, so 0x11 becomes 17 there.
    std::vector<std::string> rejectTexts;
    std::string acceptText = "0x11";
    std::string rejectText = "0x00";
    bool quiet = false;
    bool stay = false;
    app.add_option("--reject", rejectTexts,
                   "Reject block K N times (default once), then accept it; repeatable, "
                   "e.g. --reject 0 --reject 3:4 (4 rejections end the host's download)")
        ->type_name("K[:N]");
    app.add_option("--accept-byte", acceptText, "Reply byte for an accepted block")
        ->type_name("BYTE")
        ->capture_default_str();
    app.add_option("--reject-byte", rejectText, "Reply byte for a rejected block")
        ->type_name("BYTE")
        ->capture_default_str();
    app.add_option("--silent-from", options.silentFromBlock,
                   "From block K on, read blocks but never reply (the host gives up after "
                   "its 8 s reply wait)")
        ->type_name("K")
        ->check(kNotNegative);
    app.add_option("--hang-up-after", options.hangUpAfterBlock,
                   "Close the pseudo-terminal after answering block K, as an unplugged "
                   "adapter does; the board then exits")
        ->type_name("K")
        ->check(kNotNegative);
    app.add_option("--stray", options.strayBytes,
                   "Send N unasked bytes (the acceptance byte with its bits inverted) right "
                   "after each reply; the host must discard them before its next block")
        ->type_name("N")
        ->check(kNotNegative);
    app.add_flag("--endless", options.endlessOutput,
                 "Keep printing text lines, as running application firmware does, and answer "
                 "no block (the host's drain gives up after 1 s); at line speed with --pace, "
                 "else as fast as the host reads");
    // Kept apart from options.replyText until the escapes have been turned into characters.
    std::string replyText;
    app.add_option("--reply-text", replyText,
                   "Answer every block with TEXT instead of a reply byte, as application "
                   "firmware that prints a line for each input does (\\r, \\n, \\t allowed); "
                   "the host takes its first byte for a rejection")
        ->type_name("TEXT");
    app.add_flag("--pace", options.paceWire,
                 "Take 86.8 us per byte (115200 8N1) on the line in both directions, "
                 "measured against absolute deadlines");
    app.add_option("--write-time", options.writeTimeMs,
                   "Flash write time per block before the reply, in ms (fractions allowed)")
        ->type_name("MS")
        ->check(kNotNegative);
    app.add_option("--latency", options.latencyMs,
                   "Hold each reply MS ms once it is ready, as an FTDI adapter's latency "
                   "timer does at most (16 unless lowered, 1 in low latency mode)")
        ->type_name("MS")
        ->check(kNotNegative);
    app.add_option("--record", options.recordPath,
                   "Write every block received, resends included, to FILE: one block a line, "
                   "as hex byte values (the flash update file's own format)")
        ->type_name("FILE");
    app.add_flag("--stay", stay,
                 "Keep serving when the host closes the port (one host after another) "
                 "until Ctrl-C");
    app.add_flag("-q,--quiet", quiet, "No line per block on stderr");

    try {
        app.parse(argc, argv);
        std::string problem = ParseByte(acceptText, options.acceptByte);
        if (problem.empty()) {
            problem = ParseByte(rejectText, options.rejectByte);
        }
        // The first problem is the one reported; once there is one, the remaining texts are not
        // parsed.
        for (const std::string& text : rejectTexts) {
            if (problem.empty()) {
                problem = ParseRejection(text, options.rejections);
            }
        }
        if (!problem.empty()) {
            // Thrown as CLI11's own error type, so a bad byte or rejection is printed and ends the
            // program like any other usage error.
            throw CLI::ValidationError(problem);
        }
    } catch (const CLI::ParseError& error) {
        // Help and version arrive here as exceptions too, with code 0. CLI11 has many other codes
        // for its errors, and they all become kExitUsage.
        const int code = app.exit(error);
        return code == 0 ? kExitStopped : kExitUsage;
    }
    options.replyText = Unescape(replyText);
    // The flags are worded the opposite way to these fields, hence the negations. They replace the
    // values set before parsing.
    options.logBlocks = !quiet;
    options.stopWhenHostLeaves = !stay;

    // The signals are taken here, by this thread, so the board's thread must never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Must come before Start(), because a new thread inherits the mask of its creator.
    // sigtimedwait below also relies on it: an unblocked SIGTERM would end the process at once,
    // without board.Stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    tamberlow::VirtualBoard board(options);
    std::string error;
    if (!board.Start(&error)) {
        std::fprintf(stderr, "tamberlow-board: %s\n", error.c_str());
        return kExitNoTerminal;
    }
    std::printf("%s\n", board.SlavePath().c_str());
    // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
    // path would not get it while the board runs.
    std::fflush(stdout);

    // sigtimedwait returns at once for a stop signal and -1 after 100 ms without one. The timeout
    // lets the loop notice within about that time that the board has ended by itself.
    const timespec poll{0, 100'000'000};
    while (board.Running()) {
        siginfo_t info;
        if (sigtimedwait(&stopSignals, &info, &poll) > 0) {
            break;
        }
    }
    // Reached after a signal and after the board's own end alike, and both exit with 0.
    board.Stop();
    return kExitStopped;
}
