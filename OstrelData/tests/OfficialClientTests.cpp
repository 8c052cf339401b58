// The stand-in against the official JavaScript client of the hosted backend: each operation
// the application uses answers there as the hosted services answer it, so a test that passes
// on the stand-in passes on a hosted project too.

#include "OstrelData/JSONValue.h"

#include "testsupport/Backend.h"
#include "testsupport/BackendJsClient.h"

#include <gtest/gtest.h>

using ostrel::data::JSONValue;
using ostrel::testsupport::Backend;

TEST(OfficialClient, EveryOperationTheApplicationUsesAnswersAsOnTheHostedServices)
{
    Backend backend;
    backend.createUser("ann@example.test", "correct horse");
    backend.createUser("eve@example.test", "correct horse");
    const auto factor = backend.addFactor("eve@example.test");

    const auto run = ostrel::testsupport::BackendJsClient::drive(
        JSONValue::obj({{"url", backend.url()},
                        {"key", backend.publishableKey()},
                        {"password", "correct horse"},
                        {"owner", "ann@example.test"},
                        {"second", "eve@example.test"},
                        {"secret", factor.secret}})
            .text());
    std::string all;
    for (const auto& line : run.lines)
        all += line + "\n";
    ASSERT_EQ(run.exitCode, 0) << all << backend.logs();
    for (const auto& line : run.lines)
        EXPECT_TRUE(JSONValue::parse(line).find("ok")->boolValue().value_or(false)) << line << "\n" << backend.logs();
    // The run went through to its last operation.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(JSONValue::parse(run.lines.back()).find("check")->stringValue(), "sign-out") << all;

    // The multipart upload stored the file's bytes, not the form around them.
    EXPECT_EQ(backend.sql("select encode(data, 'hex') as data from storage.objects"), R"([{"data": "01020300ff"}])");
}
