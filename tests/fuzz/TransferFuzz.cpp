// Fuzz target: the block transfer against a board whose every answer comes from the input.
//
// Input:
//   byte 0   flags: 0x01 no port open, 0x02 the file is missing, 0x04 the image is made of
//            well-formed blocks (else the text below is the file as it stands), 0x08 the
//            caller cancels (after the number of clock sleeps and reads in the next byte)
//   then     the cancel point (when 0x08), then the file:
//              well-formed: a block count byte, a layout byte (separators, letter case),
//                then one payload length byte per block;
//              as it stands: a length byte n, then n bytes of text;
//   the rest the board's side, one byte per read the engine makes (see FuzzLink::Read).
//
// Checked for every input, besides what AddressSanitizer and UBSan catch:
//  - the download ends, with exactly one OnFinished, after at most 4 sends per block;
//  - every write is one whole block of the loaded image: the block at the position the
//    replies so far lead to (the next block after 0x11, the same block after a rejection),
//    written after the reset, after a drain and with the reply wait set, and answered by
//    exactly one reply read before the next write;
//  - Written only when every block was accepted; each other end only when the board's
//    side caused it (silence, a failed read, four rejections, endless input, a cancel);
//  - refused and missing files write nothing; no port open touches nothing;
//  - the drain never reads on past its limit; both control lines end low;
//  - after a cancel, no further read or write;
//  - progress stays within 0..100 and matches the accepted bytes.
// With TAMBERLOW_FUZZ_TRACE set, each input's end is printed (to see what a seed reaches).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "download/Download.h"
#include "messages/Messages.h"

const char* const tamberlow::fuzz::kFuzzTarget = "transfer";

namespace tamberlow {
namespace {

using fuzz::Expect;
using fuzz::Fail;

constexpr std::int64_t kByteMicros = 87;  // one byte at 115200 8N1
constexpr long kCallLimit = 1'000'000;    // far beyond any download the input can drive

// Reads the input front to back; an exhausted input yields nothing.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::optional<std::uint8_t> Next() {
        if (m_pos >= m_size) {
            return std::nullopt;
        }
        return m_data[m_pos++];
    }
    std::uint8_t NextOr(std::uint8_t fallback) { return Next().value_or(fallback); }
    std::string_view Take(std::size_t n) {
        n = std::min(n, m_size - m_pos);
        const std::string_view taken(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return taken;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Fake time in microseconds; the engine sees whole milliseconds.
class FuzzClock final : public Clock {
public:
    std::int64_t NowMs() override { return m_nMicros / 1000; }
    void SleepUntilMs(std::int64_t mark) override {
        if (mark * 1000 > m_nMicros) {
            m_nMicros = mark * 1000;
        }
        if (m_onEvent) {
            m_onEvent();
        }
    }
    void Advance(std::int64_t micros) { m_nMicros += micros; }
    std::int64_t m_nMicros = 3'600'000'000;
    std::function<void()> m_onEvent;
};

enum class LastReply { None, Accepted, Rejected, Silence, Failed };

// The board's side, driven by the input, checking each write against the image as it goes.
class FuzzLink final : public Link {
public:
    FuzzLink() = default;
    FuzzLink(Input& input, FuzzClock& clock, const FlashImage& image, bool imageOk)
        : m_pInput(&input),
          m_pClock(&clock),
          m_pImage(&image),
          m_nSize(image.ImageSize()),
          m_bImageOk(imageOk) {}

    bool IsOpen() const override { return m_bOpen; }

    bool SetControlLine(ControlLine line, bool on) override {
        Count();
        if (m_nResetStartMs < 0) {
            m_nResetStartMs = m_pClock->NowMs();
        }
        (line == ControlLine::Rts ? m_bRts : m_bDtr) = on;
        return false;  // the engine must not care
    }

    bool SetReadTimeouts(std::uint32_t ms) override {
        Count();
        Expect(ms == kDrainTimeoutMs || ms == kReplyTimeoutMs, "unexpected read time-outs");
        m_nTimeouts = ms;
        if (ms == kDrainTimeoutMs) {
            m_nDrainStartMicros = m_pClock->m_nMicros;
            m_bDrainContinuous = true;
            m_bDrained = true;
        }
        return false;
    }

    // Drain reads (1 ms time-outs), one input byte each:
    //   none or < 0x80 nothing waiting (the read times out after 2 ms)
    //   0x80..0xFD     a stray byte, arriving within the read's 2 ms
    //   0xFE           the read fails     0xFF  the port goes away
    // Reply reads (4000 ms time-outs):
    //   none           silence (8 s)
    //   other than FF  that reply byte, after the block's wire time
    //   FF c           by c % 4: silence, the read fails, the port goes away, reply 0xFF
    IoResult Read(std::span<std::uint8_t> buffer) override {
        Count();
        Expect(m_bOpen, "read on a closed port");
        Expect(buffer.size() == 1, "reads are one byte at a time");
        Expect(m_nTimeouts != 0, "read before the time-outs were set");
        Expect(!m_bCancelSeen, "a read after the cancel");
        if (m_onEvent) {
            m_onEvent();
        }
        return m_nTimeouts == kDrainTimeoutMs ? DrainRead(buffer[0]) : ReplyRead(buffer[0]);
    }

    IoResult Write(std::span<const std::uint8_t> data) override {
        Count();
        Expect(m_bOpen, "write on a closed port");
        Expect(!m_bCancelSeen, "a write after the cancel");
        Expect(m_bImageOk, "a write for a refused image");
        Expect(m_nResetStartMs >= 0 && m_pClock->NowMs() >= m_nResetStartMs + kResetDoneMs,
               "a write before the reset was done");
        Expect(m_bDrained, "a write without a drain before it");
        Expect(m_nTimeouts == kReplyTimeoutMs, "a write without the reply wait set");
        Expect(!m_bAwaitingReply, "two writes without a reply read between them");
        Expect(m_nRejections < kMaxRejections, "a send after the fourth rejection");
        Expect(m_nPos < m_nSize, "a write past the last block");
        // The block length, read from the image apart from the engine's walk.
        const std::uint8_t* header = m_pImage->Data() + m_nPos;
        const int length = (header[0] << 8 | header[1]) + 2;
        Expect(data.size() == static_cast<std::size_t>(length), "a write that is not one block");
        Expect(std::memcmp(data.data(), m_pImage->Data() + m_nPos, data.size()) == 0,
               "a write that is not the expected block");
        m_nBlockLen = length;
        m_bAwaitingReply = true;
        m_bDrained = false;
        ++m_nWrites;
        return {true, data.size()};
    }

    void NoteCancel() { m_bCancelSeen = true; }

    // Whole milliseconds since the current drain began, as the engine counts them.
    std::int64_t DrainElapsedMs() const {
        return m_pClock->m_nMicros / 1000 - m_nDrainStartMicros / 1000;
    }

    Input* m_pInput = nullptr;
    FuzzClock* m_pClock = nullptr;
    const FlashImage* m_pImage = nullptr;  // the image as the engine should load it
    int m_nSize = 0;
    bool m_bImageOk = false;
    std::function<void()> m_onEvent;

    bool m_bOpen = true;
    bool m_bRts = false;
    bool m_bDtr = false;
    std::int64_t m_nResetStartMs = -1;
    std::uint32_t m_nTimeouts = 0;
    std::int64_t m_nDrainStartMicros = 0;
    bool m_bDrainContinuous = false;  // every read of the current drain delivered a byte
    bool m_bDrained = false;
    bool m_bAwaitingReply = false;
    bool m_bCancelSeen = false;
    long m_nCalls = 0;

    int m_nPos = 0;  // the block the replies so far lead to
    int m_nBlockLen = 0;
    int m_nRejections = 0;
    int m_nAccepted = 0;
    int m_nWrites = 0;
    LastReply m_lastReply = LastReply::None;

private:
    void Count() {
        if (++m_nCalls > kCallLimit) {
            Fail("the download does not end");
        }
    }

    IoResult DrainRead(std::uint8_t& byte) {
        // The engine looks at the clock after every byte and gives up once kDrainLimitMs
        // of continuous input have passed: no read may start after that.
        Expect(!m_bDrainContinuous || DrainElapsedMs() < kDrainLimitMs,
               "the drain read on past its limit");
        const std::uint8_t b = m_pInput->NextOr(0);
        if (b < 0x80) {
            m_bDrainContinuous = false;
            m_pClock->Advance(2 * kDrainTimeoutMs * 1000);
            return {true, 0};
        }
        if (b == 0xFE) {
            m_bDrainContinuous = false;
            return {false, 0};
        }
        if (b == 0xFF) {
            m_bDrainContinuous = false;
            m_bOpen = false;
            return {false, 0};
        }
        m_pClock->Advance(kByteMicros + (b & 0x1F) * 60);
        byte = b;
        return {true, 1};
    }

    IoResult ReplyRead(std::uint8_t& byte) {
        Expect(m_bAwaitingReply, "a reply read without a block sent");
        m_bAwaitingReply = false;
        const std::optional<std::uint8_t> b = m_pInput->Next();
        int kind = 0;  // 0 silence, 1 failed, 2 port gone, 3 a reply byte
        std::uint8_t reply = 0xFF;
        if (b.has_value() && *b != 0xFF) {
            kind = 3;
            reply = *b;
        } else if (b.has_value()) {
            kind = m_pInput->NextOr(0) % 4;
        }
        switch (kind) {
            case 0:
                m_lastReply = LastReply::Silence;
                m_pClock->Advance(2 * kReplyTimeoutMs * 1000);
                return {true, 0};
            case 1:
                m_lastReply = LastReply::Failed;
                return {false, 0};
            case 2:
                m_lastReply = LastReply::Failed;
                m_bOpen = false;
                return {false, 0};
            default:
                break;
        }
        m_pClock->Advance(m_nBlockLen * kByteMicros + 100);
        byte = reply;
        if (reply == kReplyAccepted) {
            m_lastReply = LastReply::Accepted;
            ++m_nAccepted;
            m_nPos += m_nBlockLen;
            m_nRejections = 0;
        } else {
            m_lastReply = LastReply::Rejected;
            ++m_nRejections;
        }
        return {true, 1};
    }
};

class FuzzObserver final : public DownloadObserver {
public:
    void OnProgress(int percent, int ackedBytes, int imageSize) override {
        Expect(m_nFinished == 0 || (percent == 0 && m_end == DownloadEnd::Written),
               "progress after the end, other than the return to 0 after a written image");
        Expect(percent >= 0 && percent <= 100, "progress outside 0..100");
        if (m_nFinished == 0 && imageSize > 0) {
            Expect(percent == ackedBytes * 100 / imageSize, "progress is not the accepted share");
            Expect(percent >= m_nLastPercent, "progress went back during the transfer");
        }
        m_nLastPercent = percent;
    }
    void OnFinished(const DownloadOutcome& outcome) override {
        ++m_nFinished;
        m_end = outcome.end;
    }
    int m_nFinished = 0;
    int m_nLastPercent = 0;
    DownloadEnd m_end = DownloadEnd::Written;
};

std::string HexText(const std::vector<std::uint8_t>& bytes, std::uint8_t layout) {
    const char* digits = (layout & 1) != 0 ? "0123456789abcdef" : "0123456789ABCDEF";
    static const char* const kSeparators[] = {" ", "", "\n", "\r\n", "\t", "  \v\f"};
    const char* separator = kSeparators[(layout >> 1) % 6];
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
        text += separator;
    }
    return text;
}

// The file's text, from the input (see the top of this file).
std::string FileText(Input& input, bool wellFormed) {
    if (!wellFormed) {
        return std::string(input.Take(input.NextOr(0)));
    }
    const int blocks = 1 + input.NextOr(0) % 8;
    const std::uint8_t layout = input.NextOr(0);
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < blocks; ++k) {
        const int payload = input.NextOr(0);
        bytes.push_back(0);
        bytes.push_back(static_cast<std::uint8_t>(payload));
        for (int i = 0; i < payload; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(k * 37 + i * 11 + 5));
        }
    }
    return HexText(bytes, layout);
}

}  // namespace
}  // namespace tamberlow

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberlow;
    Input input(data, size);
    const std::uint8_t flags = input.NextOr(0);
    const bool portOpen = (flags & 0x01) == 0;
    const bool fileMissing = (flags & 0x02) != 0;
    const bool cancels = (flags & 0x08) != 0;
    const int cancelAt = cancels ? input.NextOr(0) : -1;
    const std::string text = FileText(input, (flags & 0x04) != 0);

    // One set of objects for every input: the engine keeps its image buffer from one
    // download to the next, as the dialog does, so stale bytes are always behind the image.
    static FuzzClock clock;
    static FuzzLink link;
    static FuzzObserver observer;
    static FlashImage expected;  // the image as the engine should see it
    static Downloader downloader(link, clock, observer);

    expected.Truncate(0);
    const LoadResult load = expected.LoadFromText(text);
    const ImageCheck check = expected.Check(load);
    const ImageVerdict verdict = check.verdict;
    const int blocks = check.layout.count;

    const std::string path =
        fileMissing ? fuzz::ScratchPath() + ".missing" : fuzz::WriteScratchFile(text);

    clock = FuzzClock();
    link = FuzzLink(input, clock, expected, verdict == ImageVerdict::Ok && !fileMissing);
    link.m_bOpen = portOpen;
    observer = FuzzObserver();
    std::atomic<bool> cancel{false};
    downloader.SetCancelFlag(&cancel);
    int events = 0;
    auto onEvent = [&] {
        if (cancels && !cancel.load() && events++ == cancelAt) {
            cancel.store(true);
            link.NoteCancel();
        }
    };
    clock.m_onEvent = onEvent;
    link.m_onEvent = onEvent;

    const DownloadOutcome outcome = downloader.Download(path);
    downloader.SetCancelFlag(nullptr);
    clock.m_onEvent = nullptr;

    static const bool trace = std::getenv("TAMBERLOW_FUZZ_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "end %s, %d blocks, %d writes, %d accepted\n",
                     std::string(OutcomeName(outcome.end)).c_str(), blocks, link.m_nWrites,
                     link.m_nAccepted);
    }
    Expect(observer.m_nFinished == 1, "OnFinished was not called exactly once");
    Expect(observer.m_end == outcome.end, "OnFinished reported another end");
    Expect(link.m_nWrites <= kMaxRejections * std::max(blocks, 1), "too many sends");
    if (link.m_nResetStartMs >= 0) {
        Expect(!link.m_bRts && !link.m_bDtr, "a control line left on");
    }
    const bool transferred = !fileMissing && verdict == ImageVerdict::Ok;
    switch (outcome.end) {
        case DownloadEnd::Written:
            Expect(transferred && link.m_nAccepted == blocks && link.m_nPos == link.m_nSize,
                   "Written without every block accepted");
            Expect(outcome.ackedBytes == expected.ImageSize(), "Written with bytes missing");
            Expect(observer.m_nLastPercent == 0, "progress not back at 0 after Written");
            break;
        case DownloadEnd::PortNotOpen:
            Expect(!portOpen && link.m_nCalls == 0, "PortNotOpen with the port open or touched");
            break;
        case DownloadEnd::FileNotFound:
            Expect(fileMissing && link.m_nWrites == 0, "FileNotFound for a file that exists");
            break;
        case DownloadEnd::FileEmpty:
            Expect(!fileMissing && verdict == ImageVerdict::Empty, "FileEmpty for another file");
            break;
        case DownloadEnd::FileDamaged:
            Expect(!fileMissing && verdict == ImageVerdict::Damaged,
                   "FileDamaged for another file");
            break;
        case DownloadEnd::FileTooLarge:
            Expect(!fileMissing && verdict == ImageVerdict::TooLarge,
                   "FileTooLarge for another file");
            break;
        case DownloadEnd::NoReply:
            Expect(link.m_lastReply == LastReply::Silence, "NoReply while the board answered");
            break;
        case DownloadEnd::ReadFailed:
            Expect(link.m_lastReply == LastReply::Failed || !link.IsOpen(),
                   "ReadFailed while the reads worked");
            break;
        case DownloadEnd::EndlessInput:
            Expect(link.m_bDrainContinuous && link.DrainElapsedMs() >= kDrainLimitMs,
                   "EndlessInput before the drain limit");
            break;
        case DownloadEnd::Rejected:
            Expect(link.m_nRejections == kMaxRejections, "Rejected without four rejections");
            break;
        case DownloadEnd::Cancelled:
            Expect(cancel.load(), "Cancelled without a cancel");
            break;
        default:
            Fail("unknown end");
    }
    if (cancel.load()) {
        // The read that brought the cancel may also be the one that hit the drain limit.
        Expect(outcome.end == DownloadEnd::Cancelled || outcome.end == DownloadEnd::EndlessInput,
               "the cancel was not honoured");
    }
    if (!transferred) {
        Expect(link.m_nWrites == 0, "bytes written for a refused or missing file");
    }
    return 0;
}
