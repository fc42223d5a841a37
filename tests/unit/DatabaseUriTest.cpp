// A PostgreSQL URI's password never reaches a message: every form of URI libpq takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(DatabaseUriTest, SecretsAreScrubbedFromMessages) {
    EXPECT_EQ(ScrubSecrets("invalid percent-encoded token: \"a%2xsecret\" and secret",
                           {"secret", ""}),
              "invalid percent-encoded token: \"a%2x***\" and ***");
    EXPECT_EQ(ScrubSecrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace tamberlow::station
