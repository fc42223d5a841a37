#include "serial/PortHolders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamberlow {
namespace {

namespace fs = std::filesystem;

// A process table laid out as /proc lays it out: PID/cmdline (arguments ended by NUL
// bytes) and PID/fd/N, a link to the file that descriptor N has open. The "devices" are
// plain files in the same directory.
class FakeProc {
public:
    FakeProc() {
        static int counter = 0;
        m_root = fs::temp_directory_path() /
                 ("tamberlow_proc_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(m_root / "proc");
        fs::create_directories(m_root / "dev");
    }
    ~FakeProc() { fs::remove_all(m_root); }

    std::string Device(const std::string& name) {
        const fs::path path = m_root / "dev" / name;
        std::ofstream(path) << "";
        return path.string();
    }
    // A process with these arguments and these files open, as descriptors 3, 4, ...
    void Process(const std::string& name, const std::vector<std::string>& args,
                 const std::vector<std::string>& files) {
        const fs::path process = m_root / "proc" / name;
        fs::create_directories(process / "fd");
        std::ofstream cmdline(process / "cmdline", std::ios::binary);
        for (const std::string& arg : args) {
            cmdline << arg << '\0';
        }
        int fd = 3;
        for (const std::string& file : files) {
            fs::create_symlink(file, process / "fd" / std::to_string(fd++));
        }
    }
    std::string Root() const { return (m_root / "proc").string(); }
    // Another name for the same file, outside the fake /dev (a hard link).
    std::string OtherName(const std::string& name, const std::string& target) {
        fs::create_directories(m_root / "mnt");
        const fs::path path = m_root / "mnt" / name;
        fs::create_hard_link(target, path);
        return path.string();
    }
    std::string LinkTo(const std::string& name, const std::string& target) {
        const fs::path link = m_root / "dev" / name;
        fs::create_symlink(target, link);
        return link.string();
    }

private:
    fs::path m_root;
};

TEST(PortHoldersTest, NamesEveryProcessThatHoldsTheDevice) {
    FakeProc proc;
    const std::string port = proc.Device("ttyUSB0");
    const std::string other = proc.Device("ttyUSB1");
    proc.Process("4711", {"minicom", "-D", port}, {other, port});
    proc.Process("815", {"screen", port, "115200"}, {port});
    proc.Process("99", {"cat"}, {other});
    proc.Process("self", {"not", "a", "process"}, {port});
    proc.Process(std::to_string(::getpid()), {"this", "test"}, {port});

    const std::vector<PortHolder> holders = FindPortHolders(port, proc.Root());
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, 815);
    EXPECT_EQ(holders[0].commandLine, "screen " + port + " 115200");
    EXPECT_EQ(holders[1].pid, 4711);
    EXPECT_EQ(holders[1].commandLine, "minicom -D " + port);
    EXPECT_EQ(DescribePortHolders(holders),
              "process 815 (screen " + port + " 115200), process 4711 (minicom -D " + port + ")");
}

TEST(PortHoldersTest, FindsTheHolderThroughALinkToTheDevice) {
    FakeProc proc;
    const std::string port = proc.Device("ttyUSB0");
    const std::string byId = proc.LinkTo("usb-FTDI_FT232R_A50285BI-if00-port0", port);
    proc.Process("300", {"picocom", port}, {port});
    const std::vector<PortHolder> holders = FindPortHolders(byId, proc.Root());
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, 300);
}

TEST(PortHoldersTest, NobodyOrNoSuchDeviceGivesNone) {
    FakeProc proc;
    const std::string port = proc.Device("ttyUSB0");
    proc.Process("12", {"cat"}, {proc.Device("other")});
    EXPECT_TRUE(FindPortHolders(port, proc.Root()).empty());
    EXPECT_TRUE(FindPortHolders(port + ".missing", proc.Root()).empty());
    EXPECT_TRUE(FindPortHolders(port, "/nonexistent/proc").empty());
    EXPECT_EQ(DescribePortHolders({}), "");
}

// Other processes' open files are judged by the text of their links: a file outside /dev (a
// network share that hangs, here another name of the same file) is never stat'ed, so it is
// never taken for the device either. A socket or a pipe is passed over by its text too.
TEST(PortHoldersTest, FilesOutsideDevAreNeverLookedAt) {
    FakeProc proc;
    const std::string port = proc.Device("ttyUSB0");
    proc.Process("51", {"rsync"},
                 {proc.OtherName("share-file", port), "socket:[4242]", "pipe:[77]",
                  "/nonexistent/mnt/hung"});
    proc.Process("52", {"minicom"}, {"socket:[1]", port});
    const std::vector<PortHolder> holders = FindPortHolders(port, proc.Root());
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, 52);
}

TEST(PortHoldersTest, ProcessWithoutReadableArgumentsIsNamedByItsId) {
    FakeProc proc;
    const std::string port = proc.Device("ttyUSB0");
    proc.Process("77", {}, {port});
    const std::vector<PortHolder> holders = FindPortHolders(port, proc.Root());
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(DescribePortHolders(holders), "process 77");
}

}  // namespace
}  // namespace tamberlow
