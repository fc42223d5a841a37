#include "board/VirtualBoard.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace tamberlow {
namespace {

using BoardClock = std::chrono::steady_clock;
using BoardTime = BoardClock::time_point;

// One byte at 115200 bit/s with a start bit, 8 data bits and a stop bit.
constexpr auto kByteTime = std::chrono::nanoseconds(86'806);
// Paced endless output is written this far ahead of its line-speed schedule, so that a
// busy machine that runs the board thread late opens fewer gaps in it that a real line
// would not have; it is topped up at every kPrintPeriod. Unpaced, it fills all the room the
// host's input queue has at every wake-up (what does not fit is dropped), so that a board
// thread that runs late still leaves kilobytes waiting and the host never sees a gap.
constexpr auto kPrintLead = std::chrono::milliseconds(20);
constexpr auto kPrintPeriod = std::chrono::milliseconds(1);
constexpr std::uint64_t kFloodChunk = 64 * 1024;
// After its last answer a board told to hang up waits for the host to read that answer:
// until the host starts sending again, or this long.
constexpr auto kHangUpGrace = std::chrono::milliseconds(50);
// Between looks at a master side that has no host behind it.
constexpr auto kNoHostPause = std::chrono::milliseconds(20);

std::chrono::nanoseconds FromMs(double ms) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(ms));
}

std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Bytes due on the host's side of the line at `due`.
struct Output {
    BoardTime due;
    std::vector<std::uint8_t> bytes;
    bool hangUpAfter = false;
};

}  // namespace

struct VirtualBoard::State {
    explicit State(BoardOptions boardOptions) : options(std::move(boardOptions)) {}

    const BoardOptions options;

    // Owned by the board thread while it runs, by the caller otherwise.
    int master = -1;
    int heldSlave = -1;  // keeps the terminal up between hosts (see Start())
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread thread;
    std::ofstream record;

    // The block being received and the protocol position.
    std::vector<std::uint8_t> block;
    std::size_t blockEnd = 0;  // header + payload, known once the header is in
    int blockIndex = 0;        // position in the image: accepted blocks so far
    int attempt = 0;           // arrivals of the current block so far
    int offset = 0;            // of the current block in the image
    BoardTime rxFree{};        // the line from the host is busy until then (pacing)
    BoardTime txFree{};        // the line to the host is busy until then (pacing)
    std::deque<Output> outputs;
    BoardTime printStart{};
    BoardTime nextPrint{};
    std::uint64_t printedBytes = 0;
    std::string printLine;  // what is left of the line being printed
    unsigned printCount = 0;
    std::optional<BoardTime> hangUpAt;

    std::atomic<bool> running{false};
    mutable std::mutex mutex;  // guards the members below
    std::string slavePath;
    std::vector<std::vector<std::uint8_t>> received;
    std::vector<std::uint8_t> accepted;

    void Run();
    bool WaitForInput(std::optional<BoardTime> until);  // false: stop
    bool ReadInput();                                   // false: stop
    void Feed(const std::uint8_t* data, std::size_t size, BoardTime readAt);
    void OnBlock(BoardTime doneAt);
    void ScheduleReply(BoardTime due, std::vector<std::uint8_t> bytes, bool hangUpAfter);
    bool FloodsOutput() const { return options.endlessOutput && !options.paceWire; }
    void PrintOnSchedule(BoardTime now);
    void Print(std::uint64_t count);
    void WriteOut(const std::vector<std::uint8_t>& bytes);
    void HangUp();
};

VirtualBoard::VirtualBoard(BoardOptions options)
    : m_state(std::make_unique<State>(std::move(options))) {}

VirtualBoard::~VirtualBoard() {
    Stop();
}

bool VirtualBoard::Start(std::string* error) {
    State& s = *m_state;
    auto fail = [&](std::string text) {
        if (error != nullptr) {
            *error = std::move(text);
        }
        CloseFd(s.master);
        CloseFd(s.heldSlave);
        CloseFd(s.wakeRead);
        CloseFd(s.wakeWrite);
        return false;
    };
    if (s.thread.joinable() || s.master >= 0) {
        return fail("the board has already been started");
    }

    s.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (s.master < 0) {
        return fail(ErrnoText("cannot open a pseudo-terminal"));
    }
    fcntl(s.master, F_SETFD, FD_CLOEXEC);
    fcntl(s.master, F_SETFL, O_NONBLOCK);
    char path[128];
    if (grantpt(s.master) != 0 || unlockpt(s.master) != 0 ||
        ptsname_r(s.master, path, sizeof path) != 0) {
        return fail(ErrnoText("cannot set up the pseudo-terminal"));
    }
    // The master side sets the slave's line: raw, 115200 8N1, so that a host which does not
    // configure the port still sees the bytes unchanged.
    termios tio{};
    if (tcgetattr(s.master, &tio) != 0) {
        return fail(ErrnoText("cannot read the pseudo-terminal's settings"));
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(s.master, TCSANOW, &tio) != 0) {
        return fail(ErrnoText("cannot make the pseudo-terminal raw"));
    }
    // Once a host has opened the slave side and closed it again, the master side reports a
    // hang-up until the next host opens it. A board that serves one host after another holds
    // a slave descriptor of its own, so the terminal stays up between hosts; a board that
    // ends with its host holds none and takes that hang-up as its cue.
    if (!s.options.stopWhenHostLeaves) {
        s.heldSlave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s.heldSlave < 0) {
            return fail(ErrnoText("cannot open the pseudo-terminal's slave side"));
        }
    }
    if (!s.options.recordPath.empty()) {
        s.record.open(s.options.recordPath, std::ios::out | std::ios::trunc);
        if (!s.record) {
            return fail("cannot create the record file " + s.options.recordPath);
        }
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(ErrnoText("cannot create the board's wake-up pipe"));
    }
    s.wakeRead = wake[0];
    s.wakeWrite = wake[1];

    {
        std::lock_guard lock(s.mutex);
        s.slavePath = path;
        s.received.clear();
        s.accepted.clear();
    }
    s.block.clear();
    s.blockEnd = 0;
    s.blockIndex = s.attempt = s.offset = 0;
    s.rxFree = s.txFree = BoardTime{};
    s.outputs.clear();
    s.hangUpAt.reset();
    s.printedBytes = 0;
    s.printLine.clear();
    s.printStart = s.nextPrint = BoardClock::now();
    s.running = true;
    s.thread = std::thread([&s] { s.Run(); });
    return true;
}

void VirtualBoard::Stop() {
    State& s = *m_state;
    if (s.thread.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(s.wakeWrite, &byte, 1);
        s.thread.join();
    }
    s.running = false;
    CloseFd(s.master);
    CloseFd(s.heldSlave);
    CloseFd(s.wakeRead);
    CloseFd(s.wakeWrite);
    if (s.record.is_open()) {
        s.record.close();
    }
}

std::string VirtualBoard::SlavePath() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->slavePath;
}

bool VirtualBoard::Running() const {
    return m_state->running;
}

std::vector<std::vector<std::uint8_t>> VirtualBoard::ReceivedBlocks() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

std::vector<std::uint8_t> VirtualBoard::AcceptedImage() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->accepted;
}

void VirtualBoard::State::Run() {
    for (;;) {
        const BoardTime now = BoardClock::now();
        if (!outputs.empty() && outputs.front().due <= now) {
            std::vector<std::uint8_t> bytes;
            while (!outputs.empty() && outputs.front().due <= now) {
                bytes.insert(bytes.end(), outputs.front().bytes.begin(),
                             outputs.front().bytes.end());
                if (outputs.front().hangUpAfter) {
                    hangUpAt = now + kHangUpGrace;
                }
                outputs.pop_front();
            }
            WriteOut(bytes);
        }
        if (hangUpAt && *hangUpAt <= now) {
            HangUp();
            return;
        }
        if (options.endlessOutput && nextPrint <= now) {
            PrintOnSchedule(now);
        }

        std::optional<BoardTime> until;
        if (!outputs.empty()) {
            until = outputs.front().due;
        }
        if (options.endlessOutput) {
            until = until ? std::min(*until, nextPrint) : nextPrint;
        }
        if (hangUpAt) {
            until = until ? std::min(*until, *hangUpAt) : *hangUpAt;
        }
        if (!WaitForInput(until)) {
            running = false;
            return;
        }
    }
}

// Waits for bytes from the host until `until` (for ever when empty) and takes them in.
bool VirtualBoard::State::WaitForInput(std::optional<BoardTime> until) {
    timespec timeout{};
    timespec* pTimeout = nullptr;
    if (until) {
        const auto left = std::max(
            std::chrono::nanoseconds(0),
            std::chrono::duration_cast<std::chrono::nanoseconds>(*until - BoardClock::now()));
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        pTimeout = &timeout;
    }
    const short events = FloodsOutput() && !hangUpAt ? POLLIN | POLLOUT : POLLIN;
    pollfd fds[2] = {{master, events, 0}, {wakeRead, POLLIN, 0}};
    const int ready = ppoll(fds, 2, pTimeout, nullptr);
    if (ready < 0) {
        return errno == EINTR;
    }
    if ((fds[1].revents & POLLIN) != 0) {
        return false;  // Stop()
    }
    if ((fds[0].revents & POLLIN) != 0) {
        return ReadInput();
    }
    if ((fds[0].revents & POLLOUT) != 0) {
        Print(kFloodChunk);
        return true;
    }
    if ((fds[0].revents & POLLHUP) != 0) {
        // No host on the slave side: it has come and gone.
        if (options.stopWhenHostLeaves) {
            if (options.logBlocks) {
                std::fprintf(stderr, "board: the host has closed the port\n");
            }
            return false;
        }
        std::this_thread::sleep_for(kNoHostPause);
    }
    return true;
}

bool VirtualBoard::State::ReadInput() {
    std::uint8_t chunk[4096];
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got > 0 && hangUpAt) {
        HangUp();  // the host has moved on after the last answer
        return false;
    }
    if (got > 0) {
        if (!options.endlessOutput) {  // application firmware ignores blocks
            Feed(chunk, static_cast<std::size_t>(got), BoardClock::now());
        }
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    // EIO: the last host descriptor is gone (a board holding its own slave never sees it).
    if (options.stopWhenHostLeaves) {
        return false;
    }
    std::this_thread::sleep_for(kNoHostPause);
    return true;
}

// Takes bytes that were read at `readAt`. With wire pacing each byte is taken to arrive
// one byte time after the one before it, as on a real line, however fast the host wrote.
void VirtualBoard::State::Feed(const std::uint8_t* data, std::size_t size, BoardTime readAt) {
    const BoardTime base = options.paceWire ? std::max(rxFree, readAt) : readAt;
    for (std::size_t i = 0; i < size; ++i) {
        block.push_back(data[i]);
        if (block.size() == 2) {
            blockEnd = 2 + (static_cast<std::size_t>(block[0]) << 8 | block[1]);
        }
        if (block.size() >= 2 && block.size() == blockEnd) {
            OnBlock(options.paceWire ? base + kByteTime * static_cast<long>(i + 1) : readAt);
            block.clear();
            blockEnd = 0;
        }
    }
    if (options.paceWire) {
        rxFree = base + kByteTime * static_cast<long>(size);
    }
}

void VirtualBoard::State::OnBlock(BoardTime doneAt) {
    ++attempt;
    const bool silent = options.silentFromBlock >= 0 && blockIndex >= options.silentFromBlock;
    const auto rule = options.rejections.find(blockIndex);
    const int rejectTimes = rule == options.rejections.end() ? 0 : rule->second;
    const bool answersText = !options.replyText.empty();
    const bool accept = !silent && !answersText && attempt > rejectTimes;
    const std::uint8_t reply = accept ? options.acceptByte : options.rejectByte;

    {
        std::lock_guard lock(mutex);
        received.push_back(block);
        if (accept) {
            accepted.insert(accepted.end(), block.begin(), block.end());
        }
    }
    if (record.is_open()) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string line;
        line.reserve(block.size() * 3);
        for (const std::uint8_t byte : block) {
            if (!line.empty()) {
                line += ' ';
            }
            line += kHex[byte >> 4];
            line += kHex[byte & 0x0F];
        }
        record << line << '\n';
        record.flush();
    }
    if (options.logBlocks) {
        if (silent) {
            std::fprintf(stderr, "board: block %d at %d, %zu bytes, try %d: no reply (silent)\n",
                         blockIndex, offset, block.size(), attempt);
        } else if (answersText) {
            std::fprintf(stderr, "board: block %d at %d, %zu bytes, try %d: answered with text\n",
                         blockIndex, offset, block.size(), attempt);
        } else {
            std::fprintf(stderr, "board: block %d at %d, %zu bytes, try %d: 0x%02X %s\n",
                         blockIndex, offset, block.size(), attempt, reply,
                         accept ? "accepted" : "rejected");
        }
    }

    const bool hangUp = options.hangUpAfterBlock >= 0 && blockIndex == options.hangUpAfterBlock;
    const BoardTime due = doneAt + FromMs(options.writeTimeMs) + FromMs(options.latencyMs);
    std::vector<std::uint8_t> bytes;
    if (!silent && answersText) {
        bytes.assign(options.replyText.begin(), options.replyText.end());
    } else if (!silent) {
        bytes.push_back(reply);
        // Stray bytes are never the acceptance byte: a host that took one for a reply would
        // resend its block, which the record shows.
        bytes.insert(bytes.end(), static_cast<std::size_t>(std::max(0, options.strayBytes)),
                     static_cast<std::uint8_t>(options.acceptByte ^ 0xFF));
    }
    if (!bytes.empty() || hangUp) {
        ScheduleReply(due, std::move(bytes), hangUp);
    }

    if (accept) {
        offset += static_cast<int>(block.size());
        ++blockIndex;
        attempt = 0;
    }
}

// The reply and its stray bytes go in one write, so that the strays are waiting in the
// host's queue by the time it has taken the reply (written one by one, a board thread that
// runs late would open gaps in them that no real line has). With pacing the reply arrives
// one byte time after the line back to the host is free, and the strays keep that line
// busy for their own byte times.
void VirtualBoard::State::ScheduleReply(BoardTime due, std::vector<std::uint8_t> bytes,
                                        bool hangUpAfter) {
    if (options.paceWire && !bytes.empty()) {
        due = std::max(due, txFree) + kByteTime;
        txFree = due + kByteTime * static_cast<long>(bytes.size() - 1);
    }
    outputs.push_back({due, std::move(bytes), hangUpAfter});
}

// Application firmware printing, at the line's speed on average.
void VirtualBoard::State::PrintOnSchedule(BoardTime now) {
    if (FloodsOutput()) {
        Print(kFloodChunk);  // the room that the queue has (POLLOUT) is not always reported
    } else {
        const auto scheduled =
            static_cast<std::uint64_t>((now + kPrintLead - printStart) / kByteTime);
        Print(scheduled - std::min(scheduled, printedBytes));
    }
    nextPrint = now + kPrintPeriod;
}

// The next `count` bytes of numbered text lines.
void VirtualBoard::State::Print(std::uint64_t count) {
    const std::uint64_t scheduled = printedBytes + count;
    std::vector<std::uint8_t> bytes;
    while (printedBytes < scheduled) {
        if (printLine.empty()) {
            char line[32];
            const int length = std::snprintf(line, sizeof line, "app: tick %06u\r\n", printCount++);
            printLine.assign(line, static_cast<std::size_t>(length));
        }
        const std::size_t take =
            std::min<std::uint64_t>(printLine.size(), scheduled - printedBytes);
        bytes.insert(bytes.end(), printLine.begin(), printLine.begin() + static_cast<long>(take));
        printLine.erase(0, take);
        printedBytes += take;
    }
    WriteOut(bytes);
}

// A full queue on the host's side loses bytes, as a UART does when nobody reads.
void VirtualBoard::State::WriteOut(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(master, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Closing the master side hangs up every descriptor of the slave side, as pulling the
// adapter's cable does.
void VirtualBoard::State::HangUp() {
    if (options.logBlocks) {
        std::fprintf(stderr, "board: hanging up after block %d\n", options.hangUpAfterBlock);
    }
    running = false;  // before the host can see the hang-up
    CloseFd(master);
    CloseFd(heldSlave);
}

}  // namespace tamberlow
