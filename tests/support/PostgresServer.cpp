/*
 * Runs a private PostgreSQL server on the loopback address, with its data, logs and socket in a
 * temporary folder. The constructor creates the folder, runs initdb to completion through
 * RunAsServerUser and then calls Start, which launches the server and polls until it accepts
 * connections. Both programs go through Spawn, which drops root rights first because PostgreSQL
 * refuses to run as root. Stop and Start can alternate on the same data folder, which is how
 * UseTls applies new settings. A positive m_pid marks a running server, and m_port is kept between
 * starts so that addresses handed out earlier usually stay valid.
 */
#include "support/PostgresServer.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tamberlow::test {
namespace {

using Steady = std::chrono::steady_clock;

// The environment variable wins and is taken without a check. Otherwise the highest numbered
// folder that really holds a postgres binary is chosen.
std::string FindBindir() {
    if (const char* given = std::getenv("TAMBERLOW_PG_BINDIR")) {
        return given;
    }
    std::string best;
    int bestVersion = 0;
    std::error_code ec;
    // With the error code overload, a missing folder gives an empty loop instead of an exception,
    // and the clearer message below is thrown.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        // Versions are compared as numbers, since as text "9" would beat "16". A name that doesn't
        // start with a digit becomes 0 and is never chosen.
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > bestVersion && std::filesystem::exists(entry.path() / "bin/postgres")) {
            bestVersion = version;
            best = (entry.path() / "bin").string();
        }
    }
    if (best.empty()) {
        throw std::runtime_error(
            "no PostgreSQL server in /usr/lib/postgresql/*/bin: install the package postgresql "
            "(scripts/install-deps) or name its bin folder in TAMBERLOW_PG_BINDIR");
    }
    return best;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so the port is free but not reserved; Start copes with losing
// it.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Forks and execs `command` as uid/gid (when this process is root), stdout and stderr to
// `log`; the child gets `deathSignal` when this thread ends first (0: none).
pid_t Spawn(const std::vector<std::string>& command, uid_t uid, gid_t gid, const std::string& log,
            int deathSignal) {
    // The argument array is built before the fork because allocating memory in the child could
    // deadlock on a lock another thread held.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Taken before the fork so that the child can tell whether its parent ended before the death
    // signal was set up; in that case getppid returns a different id and the signal would never
    // come.
    const pid_t parent = ::getpid();
    // Opened with this process's rights, before the change of user, and in append mode, so output
    // of earlier starts stays in the log.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        throw std::runtime_error("cannot open " + log);
    }
    const bool root = ::geteuid() == 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: this process may have had other threads.
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        // After the change of user, which clears it.
        if (deathSignal != 0 &&
            (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != parent)) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logFd);
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

// Returns at most the last 2000 bytes, enough to show the cause in an exception message; a log
// that cannot be read gives an empty string.
std::string Tail(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

PostgresServer::PostgresServer(bool durable) : m_bindir(FindBindir()), m_durable(durable) {
    char folder[] = "/tmp/tamberlow-pg-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    m_folder = folder;
    m_uid = ::getuid();
    m_gid = ::getgid();
    // As root, the server has to run as another user, and that user must own the folder to create
    // its data there.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            throw std::runtime_error("running as root, and there is no user nobody to run "
                                     "PostgreSQL as");
        }
        m_uid = nobody->pw_uid;
        m_gid = nobody->pw_gid;
        if (::chown(folder, m_uid, m_gid) != 0) {
            throw std::runtime_error("cannot give " + m_folder + " to nobody");
        }
    }
    const std::string passwordFile = m_folder + "/password";
    std::ofstream(passwordFile) << kAdminPassword << "\n";
    // A failed chown matters just for root, where the file would otherwise belong to a different
    // user than the one initdb runs as.
    if (::chown(passwordFile.c_str(), m_uid, m_gid) != 0 && ::geteuid() == 0) {
        throw std::runtime_error("cannot give the password file to nobody");
    }
    // TCP connections need a password, while those through the Unix socket do not. The --no-sync
    // option skips flushing the new files to disk, which saves time.
    RunAsServerUser({Program("initdb"), "--pgdata=" + m_folder + "/data", "--username=postgres",
                     "--pwfile=" + passwordFile, "--auth-host=scram-sha-256",
                     "--auth-local=trust", "--encoding=UTF8", "--locale=C", "--no-sync"});
    Start();
}

// The server has to be down before its folder is removed, as it would still be writing there.
// Exceptions are swallowed because one leaving a destructor ends the program.
PostgresServer::~PostgresServer() {
    try {
        Stop();
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}

// Blocks until the command ends; anything but a normal exit with status 0 throws with the end of
// the log. SIGKILL as death signal keeps the command from outliving this thread.
void PostgresServer::RunAsServerUser(const std::vector<std::string>& command) const {
    const std::string log = m_folder + "/initdb.log";
    const pid_t pid = Spawn(command, m_uid, m_gid, log, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(command[0] + " failed:\n" + Tail(log));
    }
}

// Returns once the server accepts connections, and does nothing when one is already running. Each
// attempt ends in one of three ways: the server answers, it exits and the next attempt follows, or
// 60 seconds pass and it throws.
void PostgresServer::Start() {
    if (m_pid > 0) {
        return;
    }
    // A port taken between FreePort and the server's bind makes the server exit: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first attempt reuses the port of an earlier start; later attempts pick a new one,
        // since the old one may be the reason for the exit.
        if (m_port == 0 || attempt > 0) {
            m_port = FreePort();
        }
        const std::string log = m_folder + "/server.log";
        std::vector<std::string> command = {
            Program("postgres"), "-D", m_folder + "/data", "-c", "listen_addresses=127.0.0.1",
            "-c", "port=" + std::to_string(m_port), "-c", "unix_socket_directories=" + m_folder,
            "-c", "max_connections=40", "-c", "shared_buffers=16MB", "-c",
            m_durable ? "fsync=on" : "fsync=off", "-c", "logging_collector=off"};
        if (m_tls) {
            command.insert(command.end(), {"-c", "ssl=on", "-c",
                                           "ssl_cert_file=" + m_folder + "/server.crt", "-c",
                                           "ssl_key_file=" + m_folder + "/server.key"});
        }
        // SIGQUIT makes PostgreSQL shut down immediately, taking its worker processes along, which
        // SIGKILL on the main process would not let it do.
        m_pid = Spawn(command, m_uid, m_gid, log, SIGQUIT);
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(m_port) +
                                     " dbname=postgres user=postgres connect_timeout=2";
        const auto deadline = Steady::now() + std::chrono::seconds(60);
        while (Steady::now() < deadline) {
            int status = 0;
            // Checked before the ping, so that an early exit is noticed within about one round.
            // The call also reaps the process, so m_pid must be reset at once.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            // PQping needs no valid password: it reports whether the server accepts connections,
            // and not whether a login would succeed.
            if (PQping(conninfo.c_str()) == PQPING_OK) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Still positive here means the deadline passed with the process alive; an exit has set it
        // to -1.
        if (m_pid > 0) {
            Stop();
            throw std::runtime_error("PostgreSQL did not start within 60 s:\n" + Tail(log));
        }
        if (attempt == 4) {
            throw std::runtime_error("PostgreSQL did not start:\n" + Tail(log));
        }
    }
}

// Harmless when no server runs. A fast shutdown disconnects the clients instead of waiting for
// them, and after 30 seconds SIGKILL ends the wait. The process is reaped on either path before
// m_pid is reset.
void PostgresServer::Stop() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGINT);  // fast shutdown
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Steady::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
}

// Restarts the server with the given certificate and key, or without TLS when certificateFile is
// empty. Open connections are lost, but the databases stay, as the data folder is untouched.
void PostgresServer::UseTls(const std::string& certificateFile, const std::string& keyFile) {
    Stop();
    m_tls = !certificateFile.empty();
    if (m_tls) {
        // The server reads them as its own user, and takes a key only others cannot read.
        for (const auto& [from, name] :
             {std::pair{certificateFile, "server.crt"}, std::pair{keyFile, "server.key"}}) {
            const std::string to = m_folder + "/" + name;
            std::filesystem::copy_file(from, to,
                                       std::filesystem::copy_options::overwrite_existing);
            if (::chmod(to.c_str(), 0600) != 0 ||
                (::chown(to.c_str(), m_uid, m_gid) != 0 && ::geteuid() == 0)) {
                throw std::runtime_error("cannot give " + to + " to the server's user");
            }
        }
    }
    Start();
}

// The parts are inserted as they are, so characters with a meaning in a URI, such as '@' or '/',
// must already be percent-encoded.
std::string PostgresServer::Uri(const std::string& user, const std::string& password,
                                const std::string& database) const {
    return "postgresql://" + user + ":" + password + "@127.0.0.1:" + std::to_string(m_port) +
           "/" + database;
}

// Opens a connection for this one call, so session settings and temporary tables do not carry over
// to the next. The parameters fill $1, $2 and so on as text, and PQexecParams accepts just one
// statement in sql.
std::vector<std::vector<std::string>> PostgresServer::Query(
    const std::string& sql, const std::vector<std::string>& params,
    const std::string& database) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(AdminUri(database).c_str()),
                                                      &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(conn.get()));
    }
    std::vector<const char*> values;
    for (const std::string& param : params) {
        values.push_back(param.c_str());
    }
    // Declared after conn and therefore released before it.
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                     values.data(), nullptr, nullptr, 0),
        &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    // Statements that return no rows, such as CREATE TABLE, end with PGRES_COMMAND_OK and give an
    // empty result.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    }
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::vector<std::string> values;
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            // libpq returns an empty string for SQL NULL, so the two look the same to the caller.
            values.emplace_back(PQgetvalue(result.get(), row, column));
        }
        rows.push_back(std::move(values));
    }
    return rows;
}

}  // namespace tamberlow::test
