// DemoMode: `tamberlow --demo`, the dialog without hardware.
//
// The demo's virtual board (board/DemoSetup.h, the same as `tamberlow-cli demo`'s) runs
// inside the process on a pseudo-terminal, paced like a real one at 115200 bit/s. A
// one-adapter library reports it as the first adapter with COM number kDemoComPort, and that
// COM name is aliased to the board's pseudo-terminal, so start-up detection fills the port
// field and "연결" and "다운로드" work as with a real board. The file to try is the sample
// image that ships with the programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QString>

#include "serial/AdapterDetection.h"

namespace tamberlow {

inline constexpr std::int32_t kDemoComPort = 1;

// One adapter, always present, whose COM number is kDemoComPort.
class DemoAdapterLibrary final : public AdapterLibrary {
public:
    int CountDevices(std::uint32_t& count) override;
    int OpenDevice(int index, AdapterHandle& handle) override;
    int GetComPortNumber(AdapterHandle handle, std::int32_t& number) override;
    int CloseDevice(AdapterHandle handle) override;

private:
    int m_nToken = 0;  // the address serves as the open device's handle
};

// The board behind the demo adapter, answering on the port at PortPath() until destroyed.
class DemoBoard {
public:
    virtual ~DemoBoard() = default;
    virtual std::string PortPath() const = 0;
};

// Where pseudo-terminals exist (DemoBoard_posix.cpp): starts the demo's virtual board, and
// finds the shipped sample image for this program. Elsewhere (DemoBoard_none.cpp) there is
// no board: nullptr with `error` set, and no sample.
std::unique_ptr<DemoBoard> LaunchDemoBoard(QString* error);
QString DemoSampleFile();

class DemoMode {
public:
    DemoMode() = default;
    ~DemoMode();  // removes the alias; the board stops with it

    // Starts the board and registers the alias. False with `error` set when the board cannot
    // start.
    bool Start(QString* error);

    AdapterLibrary& Adapters() { return m_adapters; }
    // The board's pseudo-terminal, which COM kDemoComPort stands for.
    QString PortPath() const;
    // The sample image to try (it need not exist: a build tree whose sources were moved).
    QString SampleFile() const { return m_sampleFile; }

private:
    std::unique_ptr<DemoBoard> m_board;
    DemoAdapterLibrary m_adapters;
    QString m_sampleFile;
};

}  // namespace tamberlow
