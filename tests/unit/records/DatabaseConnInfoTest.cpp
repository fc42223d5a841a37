// A connection string read as libpq reads it: the password libpq would send is found
// wherever it stands and however it is written, and appears neither in the shown form nor
// in the destination that names the database's spool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/DatabaseConnInfo.h"
#include "records/DatabaseUri.h"

namespace tamberlow::records {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DatabaseConnInfoTest, PasswordLibpqSeesIsInNoShownText) {
    struct Case {
        const char* text;
        const char* password;  // as libpq reads it; "" for none
        const char* shown;
        const char* destination;
    };
    const Case cases[] = {
        {"postgresql://station:s3cret@db.factory/records", "s3cret",
         "postgresql://station:***@db.factory/records", "postgresql://station@db.factory/records"},
        // '?' ends no user part for libpq: the whole "pa?ss" is the password.
        {"postgresql://tester:pa?ss@db:5433/records", "pa?ss",
         "postgresql://tester:***@db:5433/records", "postgresql://tester@db:5433/records"},
        {"postgresql://tester:pa%3Fss%40w%3Ard%2F1@db/records", "pa?ss@w:rd/1",
         "postgresql://tester:***@db/records", "postgresql://tester@db/records"},
        {"postgresql://tester:p:w@db/records", "p:w", "postgresql://tester:***@db/records",
         "postgresql://tester@db/records"},
        {"postgres://station@db/records?password=two%26three&sslmode=verify-full", "two&three",
         "postgresql://station:***@db/records?sslmode=verify-full",
         "postgresql://station@db/records"},
        {"postgresql://db/records?password=alone-pw", "alone-pw",
         "postgresql://db/records?password=***", "postgresql://db/records"},
        {"postgresql://u:first-pw@db/r?password=second-pw", "second-pw", "postgresql://u:***@db/r",
         "postgresql://u@db/r"},
        {"postgresql:///records?host=/run/postgresql", "",
         "postgresql:///records?host=%2Frun%2Fpostgresql",
         "postgresql:///records?host=%2Frun%2Fpostgresql"},
        {"postgresql://a:5432,b:5433/records?target_session_attrs=read-write", "",
         "postgresql://a:5432,b:5433/records?target_session_attrs=read-write",
         "postgresql://a:5432,b:5433/records"},
        // The key=value form, quoted values with spaces and escapes.
        {"host=db.factory port=5433 dbname=records user=station password='it\\'s a secret'",
         "it's a secret", "postgresql://station:***@db.factory:5433/records",
         "postgresql://station@db.factory:5433/records"},
        {"dbname=records password=kv-secret-1", "kv-secret-1", "postgresql:///records?password=***",
         "postgresql:///records"},
        // The client key's passphrase is a secret as well as the password.
        {"postgresql://quality:pw-1@host/db?sslpassword=KeyPassphrase123&sslmode=disable",
         "KeyPassphrase123", "postgresql://quality:***@host/db?sslmode=disable&sslpassword=***",
         "postgresql://quality@host/db"},
        {"postgresql://quality@host/db?sslpassword=Key%26Phrase", "Key&Phrase",
         "postgresql://quality@host/db?sslpassword=***", "postgresql://quality@host/db"},
        {"host=db dbname=records sslpassword='kv key 2'", "kv key 2",
         "postgresql://db/records?sslpassword=***", "postgresql://db/records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ConnInfo info = ReadConnInfo(c.text);
        EXPECT_TRUE(info.parsed);
        EXPECT_EQ(info.shown, c.shown);
        EXPECT_EQ(info.destination, c.destination);
        if (c.password[0] != '\0') {
            EXPECT_THAT(info.secrets, Contains(std::string(c.password)));
            EXPECT_THAT(info.shown, Not(HasSubstr(c.password)));
            EXPECT_THAT(info.destination, Not(HasSubstr(c.password)));
        }
    }
}

// Every parameter libpq flags as a secret (its display character "*"), not the password
// alone, is found and masked, wherever it is given.
TEST(DatabaseConnInfoTest, EverySecretLibpqFlagsIsInNoShownText) {
    const std::vector<std::string> keys = SecretParameters();
    EXPECT_THAT(keys, ::testing::IsSupersetOf({"password", "sslpassword"}));
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        const std::string secret = "Hidden-" + key + "-77";
        for (const std::string& text :
             {"postgresql://station@db/records?sslmode=disable&" + key + "=" + secret,
              "host=db dbname=records " + key + "='" + secret + "'"}) {
            const ConnInfo info = ReadConnInfo(text);
            EXPECT_TRUE(info.parsed) << text;
            EXPECT_THAT(info.secrets, Contains(secret)) << text;
            EXPECT_THAT(info.shown, AllOf(Not(HasSubstr(secret)), HasSubstr("***"))) << text;
            EXPECT_THAT(info.destination, Not(HasSubstr(secret))) << text;
        }
    }
}

// Where the text holds a password that libpq does not read as one (a '/' not
// percent-encoded ends libpq's user part), or that libpq cannot parse at all, the text is
// masked as written, conservatively.
TEST(DatabaseConnInfoTest, PasswordLibpqMisreadsIsMaskedAsWritten) {
    const ConnInfo slash = ReadConnInfo("postgresql://tester:pa/ss@db/records");
    EXPECT_EQ(slash.shown, "postgresql://tester:***@db/records");
    EXPECT_THAT(slash.secrets, Contains(std::string("pa/ss")));

    const ConnInfo broken = ReadConnInfo("postgresql://tester:bad%zzpw@db/records");
    EXPECT_FALSE(broken.parsed);
    EXPECT_THAT(broken.shown, Not(HasSubstr("bad%zzpw")));
    EXPECT_THAT(broken.destination, Not(HasSubstr("bad%zzpw")));
}

// A password that libpq reads otherwise than written (an '@' or '&' in it not
// percent-encoded) would be cut in two by libpq: a part taken for the password, the rest for
// the host or a parameter, and shown there (and quoted in libpq's own messages). Such a text
// is marked misread, so that it is refused before libpq sees it, and no part of the password
// is in what is shown or in the destination (its bookmark). A password simply given twice is
// no misreading: libpq sends the later one.
TEST(DatabaseConnInfoTest, APasswordLibpqWouldCutInTwoIsMarkedAndNoPartOfItIsShown) {
    struct Case {
        const char* text;
        const char* piece;  // a part of the password as written that libpq takes for another
        bool misread;
    };
    const Case cases[] = {
        {"postgresql://station:Secr@tPw9x@db.factory/records", "tPw9x", true},
        {"postgresql://station:a:b@Zq7w@db.factory/records", "Zq7w", true},
        {"postgresql://station@db.factory/records?password=ab&Zq7w&sslmode=disable", "Zq7w", true},
        {"postgresql://station@db.factory/records?sslpassword=ab&Zq7w", "Zq7w", true},
        {"postgresql://station@db.factory/records?password=ab&x=Zq7w", "Zq7w", true},
        {"postgresql://station:pa/Zq7w@db.factory/records", "Zq7w", true},
        // The ':' forgotten: no reading finds a password, but the host holds an '@'.
        {"postgresql://station@S3cretZq7w@db.factory/records", "Zq7w", true},
        {"postgresql://u:first-Zq7w@db/r?password=second-pw", "first-Zq7w", false},
        // An '@' in a parameter after the password: libpq reads the URI as written.
        {"postgresql://u:pw-Zq7w@db/r?application_name=line3@hall", "pw-Zq7w", false},
        {"postgresql://station:p%40Zq7w@db.factory/records", "Zq7w", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ConnInfo info = ReadConnInfo(c.text);
        EXPECT_EQ(info.misread, c.misread);
        EXPECT_THAT(info.shown, Not(HasSubstr(c.piece)));
        EXPECT_THAT(info.destination, Not(HasSubstr(c.piece)));
    }
}

// The scheme is read in any case, as IsDatabaseUri takes it: libpq knows it in lower case
// alone and would take "POSTGRESQL://user:pw@host/db" whole for the name of a database on
// the local server (sending the password there); the spool is the same as for the lower case.
TEST(DatabaseConnInfoTest, TheSchemeIsReadInAnyCase) {
    for (const char* text : {"POSTGRESQL://station:Zq7w@db.factory:5433/records",
                             "Postgres://station:Zq7w@db.factory:5433/records"}) {
        SCOPED_TRACE(text);
        const ConnInfo info = ReadConnInfo(text);
        EXPECT_TRUE(info.parsed);
        EXPECT_FALSE(info.misread);
        EXPECT_EQ(info.destination, "postgresql://station@db.factory:5433/records");
        EXPECT_EQ(info.shown, "postgresql://station:***@db.factory:5433/records");
    }
    EXPECT_EQ(LibpqUri("POSTGRESQL://Station:Zq7w@DB/Records"),
              "postgresql://Station:Zq7w@DB/Records");
    EXPECT_EQ(LibpqUri("Postgres://db/Records"), "postgres://db/Records");
    EXPECT_EQ(LibpqUri("records.jsonl"), "records.jsonl");
}

}  // namespace
}  // namespace tamberlow::records
