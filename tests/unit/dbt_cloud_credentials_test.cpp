// The dbt Cloud credentials file: its checks in order, their texts, and
// that the token shows in none of them.
#include <gtest/gtest.h>

#include <string>

#include "runtime/dbt/cloud_credentials.hpp"
#include "support/files.hpp"

namespace dbt_cloud_credentials_test {

using tarv::dbt::parse_credentials;
using tarv::dbt::read_token;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

// One refused input: the credentials text and the exact message its error must display.
struct Refused {
  const char* text;
  const char* message;
};

}  // namespace

// Values are kept as the text written. account-id stays a string, so the quoted '007' keeps its
// leading zeros. The quoted token keeps its inner and outer spaces. The extra project-id key is
// accepted rather than refused.
TEST(DbtCloudCredentials, ReadsTheThreeTextsUnchanged) {
  auto c = parse_credentials(
      "account-id: 12345\ntoken-value: ' tok en '\naccount-host: ab-1.us1.dbt.com\nproject-id: 9\n");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->account_id, "12345");
  EXPECT_EQ(c->account_host, "ab-1.us1.dbt.com");
  EXPECT_EQ(c->token, " tok en ");

  auto quoted = parse_credentials("account-id: '007'\ntoken-value: t\naccount-host: H\n");
  ASSERT_TRUE(quoted) << quoted.error().display();
  EXPECT_EQ(quoted->account_id, "007");
}

// The cases fix the order of checks. account-id comes first: present, then digits only. Then
// account-host: present, then a plain hostname. Then token-value: present. An empty or null (~)
// value counts as missing. A sign, a dot or a space makes account-id non-numeric. So 'account-id:
// 1.5' alone fails on the number before the missing host and token are noticed.
TEST(DbtCloudCredentials, ChecksInOrderAndReportsTheFirstFailure) {
  const Refused cases[] = {
      {"other: 1\n", "missing required field 'account-id' in credentials file"},
      {"account-id: ''\ntoken-value: t\naccount-host: h\n", "missing required field 'account-id' in credentials file"},
      {"account-id: ~\ntoken-value: t\naccount-host: h\n", "missing required field 'account-id' in credentials file"},
      {"account-id: -12\ntoken-value: t\naccount-host: h\n", "account-id must be numeric, got: -12"},
      {"account-id: 1.5\n", "account-id must be numeric, got: 1.5"},
      {"account-id: '1 2'\ntoken-value: t\naccount-host: h\n", "account-id must be numeric, got: 1 2"},
      {"account-id: ' 12'\ntoken-value: t\naccount-host: h\n", "account-id must be numeric, got:  12"},
      // Only the first problem is reported.
      {"account-id: x1\ntoken-value: t\n", "account-id must be numeric, got: x1"},
      {"account-id: 1\ntoken-value: t\n", "missing required field 'account-host' in credentials file"},
      {"account-id: 1\ntoken-value: t\naccount-host: https://cloud.getdbt.com\n",
       "account-host must be a plain hostname (letters, digits, dots, hyphens), got: https://cloud.getdbt.com"},
      {"account-id: 1\naccount-host: cloud.getdbt.com:8443\n",
       "account-host must be a plain hostname (letters, digits, dots, hyphens), got: cloud.getdbt.com:8443"},
      {"account-id: 1\naccount-host: a.com/x\n",
       "account-host must be a plain hostname (letters, digits, dots, hyphens), got: a.com/x"},
      {"account-id: 1\naccount-host: 'a .com'\n",
       "account-host must be a plain hostname (letters, digits, dots, hyphens), got: a .com"},
      {"account-id: 1\naccount-host: h\n", "missing required field 'token-value' in credentials file"},
      {"account-id: 1\naccount-host: h\ntoken-value: ''\n", "missing required field 'token-value' in credentials file"},
  };
  // Each case must fail with exactly its expected text; the input is printed beside a failed
  // expectation to name the case.
  for (const auto& c : cases) {
    auto r = parse_credentials(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

// These fail as a whole document, before any field is judged: a duplicate key, a sequence or
// mapping where a text belongs, a root that is not a mapping, no document or two, and malformed
// YAML. Every message starts with the parse prefix.
TEST(DbtCloudCredentials, DocumentsThatDoNotReadAsCredentials) {
  const char* cases[] = {
      "account-id: 1\naccount-id: 2\n",     // a key twice
      "account-id: [1]\n",                  // a sequence value
      "account-host: {a: b}\n",             // a mapping value
      "- a\n- b\n",                         // not a mapping
      "",                                   // no document
      "a: 1\n---\nb: 2\n",                  // two documents
      "account-id: [1, 2\n",                // bad YAML
  };
  for (const char* text : cases) {
    auto r = parse_credentials(text);
    ASSERT_FALSE(r) << text;
    // rfind from position 0 can only match at the start, so a result of 0 means the display begins
    // with the prefix.
    EXPECT_EQ(r.error().display().rfind("failed to parse credentials file: ", 0), 0u) << r.error().display();
  }
  // A root that is not a mapping yields a message naming the type it was read into.
  auto not_mapping = parse_credentials("- a\n");
  ASSERT_FALSE(not_mapping);
  EXPECT_NE(not_mapping.error().display().find("struct RawCredentials"), std::string::npos);
}

// Only a leaked token could match a search for this distinctive secret. The cases cover the token
// as the whole file, beside a missing or malformed field, as a duplicate key, and in YAML that
// fails to parse.
TEST(DbtCloudCredentials, TheTokenShowsInNoMessage) {
  const char* secret = "dbtc_SECRET_token_42";
  const std::string cases[] = {
      std::string(secret) + "\n",  // a file holding nothing but the token
      "token-value: " + std::string(secret) + "\n",
      "token-value: " + std::string(secret) + "\naccount-id: 1\n",
      "token-value: " + std::string(secret) + "\naccount-id: 1\naccount-host: 'h h'\n",
      "token-value: " + std::string(secret) + "\ntoken-value: " + secret + "\n",
      // YAML that does not parse: its messages quote nothing of the file.
      "token-value: \"\\U" + std::string("DEADBEEF") + "\"\naccount-id: 1\n",
  };
  for (const auto& text : cases) {
    auto r = parse_credentials(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display().find(secret), std::string::npos) << r.error().display();
    // The invalid escape's value, in the decimal form to_string gives it, must not appear either.
    EXPECT_EQ(r.error().display().find(std::to_string(0xDEADBEEF)), std::string::npos) << r.error().display();
  }
}

// read_token reads the file, then parses it. A file that cannot be read gives the read prefix, the
// full path, the system message and its code. A readable file gives the parsed credentials.
TEST(DbtCloudCredentials, ReadFailureShowsThePathAndTheSystemError) {
  TempDir dir;
  auto missing = read_token(dir / "none.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "failed to read credentials file: " + (dir / "none.yml").string() + ": No such file or directory (os error 2)");

  write_file(dir / "c.yml", "account-id: 3\ntoken-value: t\naccount-host: h\n");
  auto read = read_token(dir / "c.yml");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->account_id, "3");
}

}  // namespace dbt_cloud_credentials_test
