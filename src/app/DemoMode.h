// DemoMode: `tamberlow --demo`, the dialog without hardware.
//
// A virtual board (src/board/VirtualBoard.h) runs inside the process on a pseudo-terminal,
// paced like a real one at 115200 bit/s. A one-adapter library reports it as the first
// adapter with COM number kDemoComPort, and that COM name is aliased to the board's
// pseudo-terminal, so start-up detection fills the port field and "연결" and "다운로드"
// work as with a real board. A sample flash update file is written to a temporary folder
// that lives as long as the DemoMode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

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

// The sample image: kDemoBlocks blocks of kDemoPayload payload bytes, as hex text.
inline constexpr int kDemoBlocks = 48;
inline constexpr int kDemoPayload = 256;
QByteArray DemoSampleText();

// The board behind the demo adapter, answering on the port at PortPath() until destroyed.
class DemoBoard {
public:
    virtual ~DemoBoard() = default;
    virtual std::string PortPath() const = 0;
};

// Starts the board: a paced VirtualBoard where pseudo-terminals exist (DemoBoard_posix.cpp);
// elsewhere nullptr with `error` set (DemoBoard_none.cpp).
std::unique_ptr<DemoBoard> StartDemoBoard(QString* error);

class DemoMode {
public:
    DemoMode() = default;
    ~DemoMode();  // removes the alias; the board stops with it

    // Starts the board, registers the alias and writes the sample file. False with `error`
    // set when any of it fails.
    bool Start(QString* error);

    AdapterLibrary& Adapters() { return m_adapters; }
    QString SampleFile() const { return m_sampleFile; }

private:
    std::unique_ptr<DemoBoard> m_board;
    DemoAdapterLibrary m_adapters;
    QTemporaryDir m_folder;
    QString m_sampleFile;
};

}  // namespace tamberlow
