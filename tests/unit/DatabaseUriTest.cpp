// A PostgreSQL URI's password never reaches a message: every form of URI libpq takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "station/DatabaseUri.h"

namespace tamberlow::station {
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
         "postgresql://station:***@db.factory/records", {"s3cret"}},
        {"postgres://station@db:5433/records?password=s3cret&sslmode=verify-full",
         "postgres://station@db:5433/records?password=***&sslmode=verify-full", {"s3cret"}},
        {"postgresql://db/records?sslmode=require&PassWord=a%26b",
         "postgresql://db/records?sslmode=require&PassWord=***", {"a%26b", "a&b"}},
        // An '@' or a '/' in the password, not percent-encoded: the last '@' ends the user.
        {"postgresql://station:p@ss/w@db/records", "postgresql://station:***@db/records",
         {"p@ss/w"}},
        {"postgresql://station:@db/records", "postgresql://station:@db/records", {}},
        {"postgresql://station@db/records", "postgresql://station@db/records", {}},
        {"postgresql:///records?host=/run/postgresql",
         "postgresql:///records?host=/run/postgresql", {}},
        {"postgresql://u:one@db/r?password=two", "postgresql://u:***@db/r?password=***",
         {"one", "two"}},
        // A '?' in the password: libpq reads up to the '@', and so does this reading.
        {"postgresql://tester:pa?ss@db/records", "postgresql://tester:***@db/records",
         {"pa?ss"}},
        // An '@' in a parameter: the password parameter before it is masked all the same.
        {"postgresql://db/r?password=pw1&application_name=a@b",
         "postgresql://db/r?password=***&application_name=a@b", {"pw1"}},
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
             {"/srv/line1/host=db.jsonl", false},   // a path: its first word is not a keyword
             {"hostname=db", false},                // not one of libpq's words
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

TEST(DatabaseUriTest, SecretsAreScrubbedFromMessages) {
    EXPECT_EQ(ScrubSecrets("invalid percent-encoded token: \"a%2xsecret\" and secret",
                           {"secret", ""}),
              "invalid percent-encoded token: \"a%2x***\" and ***");
    EXPECT_EQ(ScrubSecrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace tamberlow::station
