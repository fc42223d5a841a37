#include "app/DemoMode.h"

#include <string>

#include <QFile>

#include "serial/PortName.h"

namespace tamberlow {
namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusNoDevice = 2;

QByteArray HexByte(unsigned value) {
    return QByteArray::number(value & 0xFFu, 16).rightJustified(2, '0').toUpper();
}

}  // namespace

int DemoAdapterLibrary::CountDevices(std::uint32_t& count) {
    count = 1;
    return kStatusOk;
}

int DemoAdapterLibrary::OpenDevice(int index, AdapterHandle& handle) {
    if (index != 0) {
        return kStatusNoDevice;
    }
    handle = &m_nToken;
    return kStatusOk;
}

int DemoAdapterLibrary::GetComPortNumber(AdapterHandle handle, std::int32_t& number) {
    if (handle != &m_nToken) {
        return kStatusNoDevice;
    }
    number = kDemoComPort;
    return kStatusOk;
}

int DemoAdapterLibrary::CloseDevice(AdapterHandle /*handle*/) {
    return kStatusOk;
}

QByteArray DemoSampleText() {
    QByteArray text;
    std::uint32_t state = 0x2545F491u;  // a fixed xorshift sequence: the same file every run
    for (int block = 0; block < kDemoBlocks; ++block) {
        text += HexByte(kDemoPayload >> 8) + ' ' + HexByte(kDemoPayload) + '\n';
        for (int i = 0; i < kDemoPayload; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            text += HexByte(state);
            text += (i % 16 == 15) ? '\n' : ' ';
        }
    }
    return text;
}

DemoMode::~DemoMode() {
    if (m_board) {
        SetComPortAlias(kDemoComPort, std::string());
    }
}

bool DemoMode::Start(QString* error) {
    m_board = StartDemoBoard(error);
    if (!m_board) {
        return false;
    }
    SetComPortAlias(kDemoComPort, m_board->PortPath());

    if (!m_folder.isValid()) {
        *error = QStringLiteral("no temporary folder: %1").arg(m_folder.errorString());
        return false;
    }
    m_sampleFile = m_folder.filePath(QStringLiteral("demo.hex"));
    QFile file(m_sampleFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(DemoSampleText()) < 0) {
        *error = QStringLiteral("%1: %2").arg(m_sampleFile, file.errorString());
        return false;
    }
    return true;
}

}  // namespace tamberlow
