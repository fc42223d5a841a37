// record-writer URI SPOOL COUNT [wait]: a station's record side alone, for the tests that
// kill it. Starts a database sink on SPOOL, appends COUNT records (ids "<pid>-<n>"), prints
// "appended COUNT", then either waits for the forwarder to empty the spool and prints
// "waiting N" ("wait"), or sleeps until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/DatabaseRecordSink.h"

int main(int argc, char** argv) {
    using namespace tamberlow::records;
    if (argc < 4) {
        std::fprintf(stderr, "usage: record-writer URI SPOOL COUNT [wait]\n");
        return 2;
    }
    DatabaseSinkOptions options;
    options.uri = argv[1];
    options.spoolPath = argv[2];
    DatabaseRecordSink sink(options);
    std::string error, notice;
    if (!sink.Start(error, notice, std::chrono::seconds(2))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        AttemptRecord record;
        record.id = std::to_string(::getpid()) + "-" + std::to_string(i);
        record.station = "writer";
        record.outcome = i % 3 == 0 ? "no_reply" : "written";
        record.startUnixMs = 1'800'000'000'000 + i * 1000;
        record.endUnixMs = record.startUnixMs + 900;
        record.durationMs = 900;
        if (!sink.Append(record, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    std::printf("appended %d\n", count);
    std::fflush(stdout);
    if (argc > 4 && std::string(argv[4]) == "wait") {
        sink.Close(std::chrono::seconds(20));
        std::printf("waiting %zu\n", sink.WaitingCount());
        return 0;
    }
    for (;;) {
        ::pause();
    }
}
