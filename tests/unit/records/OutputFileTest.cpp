// OutputFile: what an output may not replace, told by content and by identity, and a file
// written whole or not at all.
#include "records/OutputFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamberlow::records {
namespace {

namespace fs = std::filesystem;

const std::string kRecordLine =
    "{\"v\":1,\"id\":\"a\",\"station\":\"s\",\"slot\":\"1-1.4\",\"outcome\":\"written\"}";

TEST(OutputFileTest, ARecordFileIsToldByItsFirstLine) {
    struct Case {
        const char* what;
        std::string start;
        bool records;
    };
    for (const Case& c : std::vector<Case>{
             {"a record", kRecordLine + "\n", true},
             {"a record with CR LF, after a byte order mark and blank lines",
              "\xEF\xBB\xBF \r\n\r\n" + kRecordLine + "\r\n", true},
             {"a first line cut short by what was read", "{ \"v\":2,\"id\":\"0f8e2d3c-4b5a", true},
             {"a torn first line", "{\"v\":1,\"id\n" + kRecordLine + "\n", true},
             {"a record after lines of other text", "not json\n[1]\n{}\n" + kRecordLine, true},
             {"a spool's bookmark", "{\"tamberlow_spool\":2,\"destination\":\"x\"}\n", false},
             {"slot names", "# tamberlow slot names\n1-1.1\t1\n", false},
             {"a CSV report", "\xEF\xBB\xBFv,id,station\r\n1,a,s\r\n", false},
             {"an earlier page", "<!DOCTYPE html>\n", false},
             {"an empty file", "", false},
         }) {
        EXPECT_EQ(LooksLikeRecordFile(c.start), c.records) << c.what;
    }
}

class OutputFileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("tamberlow_output_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path Write(const std::string& name, const std::string& text) const {
        std::ofstream(m_dir / name, std::ios::binary) << text;
        return m_dir / name;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(m_dir / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path m_dir;
};

TEST_F(OutputFileFiles, WhatNoOutputReplaces) {
    const fs::path source = Write("a.jsonl", kRecordLine + "\n");
    Write("report.csv", "v,id\r\n");
    Write("spool.jsonl", "");
    Write("spool.jsonl.forwarded", "");
    fs::create_directory(m_dir / "sub");
    fs::create_symlink(source, m_dir / "link");
    fs::create_hard_link(source, m_dir / "hard");
    struct Case {
        fs::path target;
        OutputConflict conflict;
    };
    for (const Case& c : std::vector<Case>{
             {m_dir / "a.jsonl", OutputConflict::IsAnInput},
             {m_dir / "sub" / ".." / "a.jsonl", OutputConflict::IsAnInput},
             {m_dir / "link", OutputConflict::IsAnInput},
             {m_dir / "hard", OutputConflict::IsAnInput},
             {m_dir / "spool.jsonl", OutputConflict::Spool},
             {m_dir / "spool.jsonl.forwarded", OutputConflict::Spool},
             {m_dir / "sub", OutputConflict::Folder},
             {m_dir / "report.csv", OutputConflict::None},
             {m_dir / "new.csv", OutputConflict::None},
         }) {
        EXPECT_EQ(CheckOutput(c.target, {source}), c.conflict) << c.target;
    }
    // Not an input of this output, but records all the same.
    EXPECT_EQ(CheckOutput(m_dir / "a.jsonl", {}), OutputConflict::RecordFile);
    EXPECT_EQ(CheckOutput(m_dir / "link", {m_dir / "report.csv"}), OutputConflict::RecordFile);
}

TEST_F(OutputFileFiles, TheTargetChangesOnlyWhenTheWholeFileIsCommitted) {
    Write("report.csv", "yesterday\n");
    std::string error;
    {
        const std::unique_ptr<OutputFile> out = OutputFile::Create(m_dir / "report.csv", error);
        ASSERT_TRUE(out) << error;
        ASSERT_TRUE(out->Write("half of a rep", error)) << error;
        EXPECT_EQ(Read("report.csv"), "yesterday\n") << "as it was while being written";
    }  // given up
    EXPECT_EQ(Names(), std::vector<std::string>{"report.csv"}) << "no temporary file left";
    EXPECT_EQ(Read("report.csv"), "yesterday\n");

    const std::unique_ptr<OutputFile> out = OutputFile::Create(m_dir / "report.csv", error);
    ASSERT_TRUE(out) << error;
    ASSERT_TRUE(out->Write("today\n", error)) << error;
    ASSERT_TRUE(out->Commit(error)) << error;
    EXPECT_EQ(Read("report.csv"), "today\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"report.csv"});

    // Through a link: the file it points to is replaced, and the link stays one.
    fs::create_symlink(m_dir / "report.csv", m_dir / "latest.csv");
    const std::unique_ptr<OutputFile> linked = OutputFile::Create(m_dir / "latest.csv", error);
    ASSERT_TRUE(linked) << error;
    ASSERT_TRUE(linked->Write("tomorrow\n", error) && linked->Commit(error)) << error;
    EXPECT_TRUE(fs::is_symlink(m_dir / "latest.csv"));
    EXPECT_EQ(Read("report.csv"), "tomorrow\n");

    EXPECT_FALSE(OutputFile::Create(m_dir / "no-folder" / "a.csv", error));
    EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace tamberlow::records
