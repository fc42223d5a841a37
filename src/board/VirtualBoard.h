// VirtualBoard: a bootloader simulator on a POSIX pseudo-terminal.
//
// The board opens a pseudo-terminal, keeps its master side, and offers the slave side's path
// (SlavePath()) for the host to open like any serial port. It then answers like the real
// bootloader: it reads a 2-byte big-endian payload length L, then L payload bytes, and
// replies one byte (0x11 accepts). Faults can be injected through BoardOptions.
//
// A pseudo-terminal carries no modem lines, so the board cannot see the RTS/DTR reset; it
// treats whatever arrives as the start of a block.
//
// Details a host may notice:
//  - The line is set raw, 115200 8N1, from the master side before any host opens it.
//  - A reply and its stray bytes (strayBytes copies of acceptByte ^ 0xFF, never the
//    acceptance byte) are written together, so the strays are already waiting when the
//    host has taken the reply.
//  - Told to hang up, the board closes the pseudo-terminal once the host has taken the last
//    answer: when the host starts sending again, or 50 ms after the answer. Every read and
//    write of the host then fails; Running() turns false before that.
//  - Endless output is numbered text lines ("app: tick 000042\r\n"). Paced, it keeps to
//    line speed (written up to 20 ms ahead); unpaced, it keeps the host's input queue full.
//  - The record file is created afresh by Start(); each block received, resends included,
//    is one line of two-digit hex values separated by spaces, so a record of a download
//    without resends is a flash update file of the same image.
//  - A board that stops with its host (stopWhenHostLeaves) holds no slave descriptor of its
//    own, so it sees the hang-up when the host closes; otherwise it holds one, and hosts may
//    come and go.
//
// Runs on its own thread between Start() and Stop() (or destruction). The accessors may be
// called from any thread at any time. Start() after Stop() begins afresh.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tamberlow {

struct BoardOptions {
    // Replies. Blocks are counted by position in the image (0-based): a resend is the same
    // block again. rejections[k] = n rejects block k n times (with rejectByte), then accepts.
    std::map<int, int> rejections;
    std::uint8_t acceptByte = 0x11;
    std::uint8_t rejectByte = 0x00;

    int silentFromBlock = -1;    // from block k on, read but never reply (-1: never)
    int hangUpAfterBlock = -1;   // close the pseudo-terminal after answering block k (-1: never)
    int strayBytes = 0;          // bytes sent unasked right after each reply, so that they wait
                                 // in the host's queue when its next block is about to go
    bool endlessOutput = false;  // keep printing text, as running application firmware does;
                                 // input is read and ignored: no block is answered
    std::string replyText;       // when set, answer every block with this text instead of a
                                 // reply byte, as application firmware that prints a line for
                                 // each input it gets; no block is accepted

    // Wire pacing: take 86.8 us per byte (115200 8N1) to receive each block, measured
    // against absolute deadlines, before replying.
    bool paceWire = false;
    double writeTimeMs = 0;  // flash write time per block, before the reply
    // An FTDI adapter's latency timer: each reply is held this long after it is ready (after
    // the write time), the most such a timer holds a lone byte (16 ms unless the driver
    // lowers it, 1 ms in low-latency mode). A real chip sends at its timer's next expiry,
    // so there the wait is anywhere up to this long; the board always takes the whole of
    // it, so that a run shows what the timer costs at worst, the same on every run.
    double latencyMs = 0;

    std::string recordPath;  // when set, every block received is appended here as hex text
    bool logBlocks = false;  // one line per block on stderr

    // Stop once the host has opened the port and closed it again (the stand-alone board
    // ends with its host). Off, the board serves one host after another until Stop().
    bool stopWhenHostLeaves = false;
};

class VirtualBoard {
public:
    explicit VirtualBoard(BoardOptions options = {});
    ~VirtualBoard();  // stops the board
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // Opens the pseudo-terminal and starts answering. False with `error` set on failure.
    bool Start(std::string* error = nullptr);
    void Stop();

    // The slave side's path, e.g. /dev/pts/7 (empty before Start()).
    std::string SlavePath() const;

    // True from Start() until the board stops: Stop(), a hang-up it was told to make, or
    // its host leaving (stopWhenHostLeaves).
    bool Running() const;

    // Every block received, resends included, header and payload, in arrival order.
    std::vector<std::vector<std::uint8_t>> ReceivedBlocks() const;
    // The accepted blocks laid end to end: equals the image when a download succeeded.
    std::vector<std::uint8_t> AcceptedImage() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace tamberlow
