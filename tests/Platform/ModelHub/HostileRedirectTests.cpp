#include "Platform/ModelHub/HubClient.h"
#include "Platform/ModelHub/HubError.h"
#include "Support/AwaitOutcome.h"

#include <QTemporaryDir>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using ModelHub::HubError;

namespace {

// A hub that answers every request with a redirect to one address, however broken.
class RedirectingHub {
public:
    explicit RedirectingHub(std::string location) : location(std::move(location))
    {
        server.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
            ++requestCount;
            response.status = 302;
            response.set_header("Location", this->location);
        });
        port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~RedirectingHub()
    {
        server.stop();
        serving.join();
    }

    QUrl endpoint() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
    int requests() const { return requestCount; }

private:
    std::string location;
    httplib::Server server;
    int port = 0;
    std::thread serving;
    std::atomic<int> requestCount = 0;
};

struct HostileRedirectCase {
    std::string name;
    std::string location;
    HubError::Kind expected;
    QString shown;  // what the message still names of the address
};

void PrintTo(const HostileRedirectCase& redirectCase, std::ostream* out)
{
    *out << redirectCase.name;
}

class HostileRedirectTest : public ::testing::TestWithParam<HostileRedirectCase> {};

TEST_P(HostileRedirectTest, IsRefusedWithoutRepeatingSecretsOrTheWholeHeader)
{
    const HostileRedirectCase& redirectCase = GetParam();
    RedirectingHub hub(redirectCase.location);
    QTemporaryDir storage;
    ModelHub::HubClient client(ModelHub::HubCache(storage.path()), hub.endpoint());
    const Outcome<QString> outcome = awaitOutcome(client.downloadSnapshot(
        *ModelHub::RepositoryID::parse(QStringLiteral("test-org/model")), QStringLiteral("main"), 4, {}, {}));

    const std::optional<HubError> error = errorAs<HubError>(outcome.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), redirectCase.expected) << error->errorDescription().toStdString();
    const QString message = error->errorDescription();
    for (const char* secret : {"user", "secret", "sig", "frag", "token"})
        EXPECT_FALSE(message.contains(QLatin1String(secret))) << message.toStdString();
    EXPECT_TRUE(message.contains(redirectCase.shown)) << message.toStdString();
    // The sentence names the address after its only ": ".
    EXPECT_LE(message.size() - message.indexOf(QLatin1String(": ")) - 2, 100) << message.toStdString();
    EXPECT_EQ(hub.requests(), 1) << "the redirect was followed";
}

const std::string longPath(300, 'a');

INSTANTIATE_TEST_SUITE_P(
    Locations, HostileRedirectTest,
    ::testing::Values(
        HostileRedirectCase{"https_without_slashes_or_host", "https:no-host", HubError::Kind::malformedRedirect,
                            QStringLiteral("https:no-host")},
        HostileRedirectCase{"https_with_nothing_after_it", "https://", HubError::Kind::malformedRedirect,
                            QStringLiteral("https://")},
        HostileRedirectCase{"https_with_an_empty_host", "https:///path-only", HubError::Kind::malformedRedirect,
                            QStringLiteral("/path-only")},
        HostileRedirectCase{"https_with_credentials_and_no_host", "https://user:secret@/path?sig=1",
                            HubError::Kind::malformedRedirect, QStringLiteral("/path")},
        HostileRedirectCase{"credentials_in_what_looks_like_a_path", "https:user:secret@no-host?token=1",
                            HubError::Kind::malformedRedirect, QStringLiteral("no-host")},
        HostileRedirectCase{"unparsable_with_credentials", "http://user:secret@[::1/broken",
                            HubError::Kind::malformedRedirect, QStringLiteral("http://[::1/broken")},
        HostileRedirectCase{"unparsable_with_credentials_query_and_fragment",
                            "https://user:secret@[::1/broken?token=1#frag", HubError::Kind::malformedRedirect,
                            QStringLiteral("https://[::1/broken")},
        HostileRedirectCase{"unparsable_and_long", "http://[::1/" + longPath, HubError::Kind::malformedRedirect,
                            QStringLiteral("http://[::1/aaa")},
        HostileRedirectCase{"plain_http_with_credentials_query_and_fragment",
                            "http://user:secret@cdn.example/blob?sig=1#frag", HubError::Kind::insecureRedirect,
                            QStringLiteral("http://cdn.example/blob")},
        HostileRedirectCase{"plain_http_and_long", "http://cdn.example/" + longPath + "?sig=1",
                            HubError::Kind::insecureRedirect, QStringLiteral("http://cdn.example/aaa")}),
    [](const ::testing::TestParamInfo<HostileRedirectCase>& info) { return info.param.name; });

}  // namespace
