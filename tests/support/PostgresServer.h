// PostgresServer: a PostgreSQL server of the tests' own, in a temporary folder.
//
// Debian's server (postgresql-15; /usr/lib/postgresql/<version>/bin, the highest version
// found, or TAMBERLOW_PG_BINDIR) is set up with initdb in a new folder under /tmp and run
// with `postgres` directly: listening on 127.0.0.1 and a free port only, its unix socket in
// that folder. The superuser "postgres" logs in with kAdminPassword (scram-sha-256) over TCP.
// PostgreSQL refuses to run as root: when the tests run as root, the server runs as the user
// `nobody`, the folder given to it. The server is told to quit (SIGQUIT, immediate) if the
// test process dies first, so a crashed test leaves no server behind; the destructor stops
// it and removes the folder. One object per test program: initdb takes seconds.
//
// Throws std::runtime_error when the server cannot be set up or started. Linux only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tamberlow::test {

class PostgresServer {
public:
    static constexpr const char* kAdminPassword = "admin-secret";

    // initdb and Start(). `durable`: the server syncs its commits to disk as a production
    // server does (the benchmark); the tests' server does not (fsync=off), for speed.
    explicit PostgresServer(bool durable = false);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Starts the server and waits until it takes connections; Stop() is a fast shutdown
    // (every connection is closed at once), as a server taken down for maintenance.
    void Start();
    void Stop();
    bool Running() const { return m_pid > 0; }

    // Restarts the server with TLS on, its certificate and key copied from these files (PEM);
    // with empty names, restarts it without TLS.
    void UseTls(const std::string& certificateFile, const std::string& keyFile);

    int Port() const { return m_port; }
    const std::string& Folder() const { return m_folder; }

    // postgresql://USER:PASSWORD@127.0.0.1:PORT/DATABASE
    std::string Uri(const std::string& user, const std::string& password,
                    const std::string& database = "postgres") const;
    std::string AdminUri(const std::string& database = "postgres") const {
        return Uri("postgres", kAdminPassword, database);
    }

    // Runs `sql` (with $1... parameters) as the superuser; the rows as text (NULL as "").
    // Throws with the server's message when it fails.
    std::vector<std::vector<std::string>> Query(const std::string& sql,
                                                const std::vector<std::string>& params = {},
                                                const std::string& database = "postgres") const;

private:
    std::string Program(const std::string& name) const { return m_bindir + "/" + name; }
    void RunAsServerUser(const std::vector<std::string>& command) const;

    std::string m_bindir;
    std::string m_folder;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_durable = false;
    bool m_tls = false;
    uid_t m_uid = 0;  // the user the server runs as
    gid_t m_gid = 0;
};

}  // namespace tamberlow::test
