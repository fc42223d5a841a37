// Libpq: PostgreSQL's client library, loaded at run time (dlopen of its soname, libpq.so.5)
// the first time a record destination or source names a server. A run without a database
// (flash, station, detect, inspect with a file or no record) maps none of it, nor the twenty
// libraries libpq brings along (Kerberos, LDAP, GnuTLS, SASL...).
//
// Every libpq function the program calls is a pointer here, named and typed after the
// function itself, in namespace tamberlow (not in tamberlow::os, so that the pointer is found
// from every namespace of the program): code in those namespaces that includes this header
// writes PQexec(conn, sql) as it would against libpq, and reaches the loaded library (a
// pointer found by ordinary lookup hides libpq's own declaration). A function newly
// called goes into TAMBERLOW_LIBPQ_FUNCTIONS; the build fails for a call that is missing
// there, since the program no longer links libpq.
//
// The pointers are null until LoadLibpq has succeeded: call it before any of them (the
// record database's Connect and the database sink's Start do). The Debian package depends
// on libpq5 explicitly, since no linked library names it any more.
#pragma once

#include <libpq-fe.h>

#include <string>

#define TAMBERLOW_LIBPQ_FUNCTIONS(X) \
    X(PQcancel)                      \
    X(PQclear)                       \
    X(PQcmdTuples)                   \
    X(PQconnectPoll)                 \
    X(PQconnectStartParams)          \
    X(PQconndefaults)                \
    X(PQconninfo)                    \
    X(PQconninfoFree)                \
    X(PQconninfoParse)               \
    X(PQerrorMessage)                \
    X(PQexec)                        \
    X(PQexecParams)                  \
    X(PQexecPrepared)                \
    X(PQfinish)                      \
    X(PQfreeCancel)                  \
    X(PQfreemem)                     \
    X(PQgetCancel)                   \
    X(PQgetResult)                   \
    X(PQgetisnull)                   \
    X(PQgetlength)                   \
    X(PQgetvalue)                    \
    X(PQnfields)                     \
    X(PQntuples)                     \
    X(PQprepare)                     \
    X(PQresultErrorField)            \
    X(PQresultErrorMessage)          \
    X(PQresultStatus)                \
    X(PQsendQueryParams)             \
    X(PQsetSingleRowMode)            \
    X(PQsocket)                      \
    X(PQstatus)

namespace tamberlow {

#define TAMBERLOW_LIBPQ_POINTER(name) extern decltype(&::name) name;
TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_POINTER)
#undef TAMBERLOW_LIBPQ_POINTER

}  // namespace tamberlow

namespace tamberlow::os {

// The file LoadLibpq opens, and the Debian package that holds it.
inline constexpr const char* kLibpqSoname = "libpq.so.5";
inline constexpr const char* kLibpqPackage = "libpq5";

// Loads libpq and fills in every pointer, once per process: later calls (from any thread)
// return the first call's outcome. False with `error` when the library is not installed or
// lacks one of the functions; the message names the library, the loader's reason and the
// package to install. No pointer is set unless all of them were found.
bool LoadLibpq(std::string& error);

// What LoadLibpq would make of `file`, without touching the pointers: true when it loads and
// holds every function. For tests of the failures (a missing file, a library that is not
// libpq).
bool ProbeLibpq(const char* file, std::string& error);

}  // namespace tamberlow::os
