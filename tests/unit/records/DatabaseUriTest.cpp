// A PostgreSQL URI's password never reaches a message: every form of URI libpq takes.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "records/DatabaseUri.h"

namespace tamberlow::records {
namespace {

using ::testing::ElementsAreArray;

TEST(DatabaseUriTest, PasswordIsMaskedWhereverTheUriHoldsIt) {
    struct Case {
        const char* uri;
        const char* shown;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"postgresql://station:s3cret@db.factory/records",
         "postgresql://station:***@db.factory/records",
         {"s3cret"}},
        {"postgres://station@db:5433/records?password=s3cret&sslmode=verify-full",
         "postgres://station@db:5433/records?password=***&sslmode=verify-full",
         {"s3cret"}},
        {"postgresql://db/records?sslmode=require&PassWord=a%26b",
         "postgresql://db/records?sslmode=require&PassWord=***",
         {"a%26b", "a&b"}},
        // An '@' or a '/' in the password, not percent-encoded: the last '@' ends the user.
        {"postgresql://station:p@ss/w@db/records",
         "postgresql://station:***@db/records",
         {"p@ss/w"}},
        {"postgresql://station:@db/records", "postgresql://station:@db/records", {}},
        {"postgresql://station@db/records", "postgresql://station@db/records", {}},
        {"postgresql:///records?host=/run/postgresql",
         "postgresql:///records?host=/run/postgresql",
         {}},
        {"postgresql://u:one@db/r?password=two",
         "postgresql://u:***@db/r?password=***",
         {"one", "two"}},
        // A '?' in the password: libpq reads up to the '@', and so does this reading.
        {"postgresql://tester:pa?ss@db/records", "postgresql://tester:***@db/records", {"pa?ss"}},
        // An '@' in a parameter: the password parameter before it is masked all the same.
        {"postgresql://db/r?password=pw1&application_name=a@b",
         "postgresql://db/r?password=***&application_name=a@b",
         {"pw1"}},
        // Every parameter that holds a secret, not "password" alone: the key's passphrase
        // (sslpassword), and any key named for a password or a secret, whatever libpq's
        // version calls it.
        {"postgresql://quality:pw@host/db?sslmode=disable&sslpassword=KeyPassphrase123",
         "postgresql://quality:***@host/db?sslmode=disable&sslpassword=***",
         {"pw", "KeyPassphrase123"}},
        {"postgresql://db/r?SSLPassword=k%40y&sslmode=verify-full",
         "postgresql://db/r?SSLPassword=***&sslmode=verify-full",
         {"k%40y", "k@y"}},
        {"postgresql://db/r?oauth_client_secret=cs-77&oauth_client_id=line3",
         "postgresql://db/r?oauth_client_secret=***&oauth_client_id=line3",
         {"cs-77"}},
        // A key that merely mentions a password file names no secret.
        {"postgresql://db/r?passfile=/home/kim/.pgpass",
         "postgresql://db/r?passfile=/home/kim/.pgpass",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_TRUE(IsDatabaseUri(c.uri));
        EXPECT_EQ(MaskPassword(c.uri), c.shown);
        EXPECT_THAT(PasswordsIn(c.uri), ElementsAreArray(c.secrets));
    }
    EXPECT_FALSE(IsDatabaseUri("/var/lib/tamberlow/record.jsonl"));
    EXPECT_FALSE(IsDatabaseUri("postgresql.jsonl"));
    EXPECT_TRUE(IsDatabaseUri("PostgreSQL://db/records"));
}

TEST(DatabaseUriTest, KeyValueConnectionStringsAreToldFromFileNames) {
    struct Case {
        const char* text;
        bool keywords;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"host=db.example password=pa55 dbname=records", true},
             {"  dbname = records", true},
             {"password='a b' host=db", true},
             {"sslmode=verify-full host=db", true},
             {"records.jsonl", false},
             {"/srv/line1/host=db.jsonl", false},  // a path: its first word is not a keyword
             {"hostname=db", false},               // not one of libpq's words
             {"host", false},
             {"host records.jsonl", false},
             {"", false},
             {"postgresql://station@db/records?host=db", false}}) {
        EXPECT_EQ(IsConnectionKeywords(c.text), c.keywords) << c.text;
    }
    // The refusal names the form to use and never the text refused.
    EXPECT_THAT(std::string(ConnectionKeywordsRefusal()),
                ::testing::AllOf(::testing::HasSubstr("postgresql://"),
                                 ::testing::Not(::testing::HasSubstr("password"))));
}

// A text that looks like a URI but is no postgresql:// URI (a slash or the colon missing,
// the scheme misspelt) is refused as a record destination or source, rather than taken for a
// file name (made, and echoed in messages, with the password in it); a path is taken.
TEST(DatabaseUriTest, MistypedUrisAreRefusedAndPathsAreTaken) {
    struct Case {
        const char* text;
        bool refused;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"postgresql:/station:S3cretPw@db.factory/records", true},
             {"postgres:/station:S3cretPw@db.factory/records", true},
             {"postgresql:station:S3cretPw@db.factory/records", true},
             {"PostgreSQL:\\\\db.factory\\records", true},
             {"postgresql//station:S3cretPw@db.factory/records", true},
             {"postgres//db/records", true},
             {"postgre://station:S3cretPw@db.factory/records", true},
             {"postgressql://station:S3cretPw@db.factory/records", true},
             {"pgsql:station:S3cretPw@db.factory/records", true},
             {" postgresql://station:S3cretPw@db.factory/records", true},
             // A ';' for the ':' (the key beside it), backslashes for the slashes.
             {"postgresql;//station:S3cretPw@db.factory/records", true},
             {"postgresql;station:S3cretPw@db.factory", true},
             {"Postgres;//station:S3cretPw@db.factory/records", true},
             {"postgresql\\\\station:S3cretPw@db.factory\\records", true},
             {"host=db password=S3cretPw", true},
             // Taken: the URIs themselves, and file names and paths of every OS.
             {"postgresql://station:S3cretPw@db.factory/records", false},
             {"postgres:///records?host=/run/postgresql", false},
             {"records.jsonl", false},
             {"postgresql.jsonl", false},
             {"postgresql/line3.jsonl", false},
             {"postgres-line3.jsonl", false},
             {"/srv/postgresql//line3.jsonl", false},
             {"C:\\records\\line3.jsonl", false},
             {"Z:/records/line3.jsonl", false},
             {"line3:v2.jsonl", false},
             {"kim@line3.jsonl", false},
             {"", false}}) {
        SCOPED_TRACE(c.text);
        const std::string_view why = DestinationRefusal(c.text);
        EXPECT_EQ(!why.empty(), c.refused);
        EXPECT_THAT(std::string(why), ::testing::Not(::testing::HasSubstr("S3cretPw")));
    }
    EXPECT_THAT(std::string(DestinationRefusal("postgresql:/a:b@c/d")),
                ::testing::AllOf(::testing::HasSubstr("postgresql://user@host/database"),
                                 ::testing::HasSubstr("./")));
    EXPECT_EQ(DestinationRefusal("host=db"), ConnectionKeywordsRefusal());
}

// A file whose name looks like a URI with a user part ("my:file@x.jsonl", honestly named)
// is taken when it is there, beside the job (its folder) or in the working folder; the same
// name of no file is refused, and the refusal says how to name such a file.
TEST(DatabaseUriTest, AFileThatIsThereIsTakenWhateverItsName) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamberlow_uri_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string odd = "my:file@x.jsonl";
    EXPECT_FALSE(DestinationRefusal(odd, folder.string()).empty());
    std::ofstream(folder / odd) << "";
    EXPECT_EQ(DestinationRefusal(odd, folder.string()), "");
    EXPECT_EQ(DestinationRefusal((folder / odd).string()), "");
    EXPECT_FALSE(DestinationRefusal(odd, (folder / "elsewhere").string()).empty());
    std::filesystem::remove_all(folder);
}

TEST(DatabaseUriTest, SecretsAreScrubbedFromMessages) {
    EXPECT_EQ(
        ScrubSecrets("invalid percent-encoded token: \"a%2xsecret\" and secret", {"secret", ""}),
        "invalid percent-encoded token: \"a%2x***\" and ***");
    EXPECT_EQ(ScrubSecrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace tamberlow::records
