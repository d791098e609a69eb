#include "QuillmoorMac/Providers/OllamaLocalClient.h"

#include "BrisfellCore/DecodingError.h"
#include "FakeOllamaServer.h"
#include "OllamaTestSupport.h"
#include "Platform/Foundation/CancellationError.h"
#include "QuillmoorMac/Providers/LocalModelPrompt.h"
#include "QuillmoorMac/Providers/OllamaServiceError.h"
#include "Support/QStringPrinter.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

using Case = LocalModelError::Case;
using json = nlohmann::json;

namespace {

AltTextOptions standardOptions()
{
    return AltTextOptions{LengthPreset::standardWAI, Tone::neutral, IncludeOCR::whenMeaningful,
                          ImageTypeOverride::automatic, "en_GB"};
}

// A listener on 127.0.0.1:11435 that only counts who connects to it.
class CountingListener {
public:
    CountingListener()
    {
        listening = server.listen(QHostAddress::LocalHost, 11435);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                socket->deleteLater();
            }
        });
    }
    bool listening = false;
    int connections = 0;

private:
    QTcpServer server;
};

// Lets pending network events (a connection attempt to the counting listener) arrive.
void settle()
{
    QTimer timer;
    timer.setSingleShot(true);
    QEventLoop loop;
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(150);
    loop.exec();
}

std::string repeated(char c, size_t count) { return std::string(count, c); }

}  // namespace

class OllamaClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<FakeOllamaServer>();
        ASSERT_TRUE(server->listening()) << server->bindFailure();
    }

    std::unique_ptr<FakeOllamaServer> server;
    OllamaLocalClient client;
};

TEST_F(OllamaClient, FetchesTheVersion)
{
    server->replyJSON("GET", "/api/version", 200, {{"version", "0.12.3"}, {"extra", true}});
    const auto outcome = awaitOutcome(client.fetchVersion());
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(*outcome.value, "0.12.3");

    const auto requests = server->received("/api/version");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_TRUE(requests[0].body.empty());

    server->replyJSON("GET", "/api/version", 200, json::object());
    const auto noVersion = awaitOutcome(client.fetchVersion());
    ASSERT_FALSE(noVersion.error);
    EXPECT_FALSE(*noVersion.value);
}

TEST_F(OllamaClient, AnswerSizeLimitCountsEveryByteWhateverTheStatus)
{
    // {"version":"…"} padded to exactly the limit.
    const std::string exact = R"({"version":")" + repeated('9', OllamaLocalClient::versionBodyLimit - 14) + R"("})";
    ASSERT_EQ(exact.size(), size_t(OllamaLocalClient::versionBodyLimit));
    server->reply("GET", "/api/version", 200, exact);
    const auto accepted = awaitOutcome(client.fetchVersion());
    ASSERT_FALSE(accepted.error);
    EXPECT_EQ(accepted.value->value().size(), OllamaLocalClient::versionBodyLimit - 14);

    server->reply("GET", "/api/version", 200, exact + " ");
    EXPECT_EQ(localErrorCase(awaitOutcome(client.fetchVersion())), Case::responseTooLarge);

    const std::string errorOverLimit = R"({"error":")" + repeated('e', OllamaLocalClient::versionBodyLimit) + R"("})";
    server->reply("GET", "/api/version", 500, errorOverLimit);
    EXPECT_EQ(localErrorCase(awaitOutcome(client.fetchVersion())), Case::responseTooLarge);

    // Each operation has its own limit: one byte over the generate limit fails too.
    server->serveModels({{"models", {tagEntry("gemma3:4b")}}}, {{"gemma3:4b", showAnswer({"vision"})}});
    const std::string tooLong = R"({"response":")" + repeated('a', OllamaLocalClient::generateBodyLimit - 15) + R"("})";
    server->reply("POST", "/api/generate", 200, tooLong + " ");
    EXPECT_EQ(localErrorCase(awaitOutcome(
                  client.generateDescription(drawnImage(), "gemma3:4b", standardOptions(), VisionEvidence()))),
              Case::responseTooLarge);
}

TEST_F(OllamaClient, AnswerThatNeverEndsIsCutOffAtTheLimit)
{
    server->on("GET", "/api/tags", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            static const std::string chunk = "{\"models\":[" + std::string(64 * 1024, ' ');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(localErrorCase(awaitOutcome(client.listModels())), Case::responseTooLarge);
    EXPECT_LT(elapsed.elapsed(), 3000);
}

TEST_F(OllamaClient, ServerErrorsBecomeTheirMessageOrServiceUnavailable)
{
    server->replyJSON("GET", "/api/version", 404, {{"error", "  no such route  "}});
    auto outcome = awaitOutcome(client.fetchVersion());
    auto serverError = errorAs<OllamaServiceError>(outcome.error);
    ASSERT_TRUE(serverError);
    EXPECT_EQ(serverError->message(), "no such route");
    EXPECT_EQ(serverError->errorDescription(), "no such route");

    const std::string longText = "\n\n" + repeated('x', 120) + "\u00E9" + repeated('y', 179) + "\r\n";
    server->replyJSON("GET", "/api/version", 500, {{"error", longText}});
    serverError = errorAs<OllamaServiceError>(awaitOutcome(client.fetchVersion()).error);
    ASSERT_TRUE(serverError);
    EXPECT_EQ(serverError->message(), QString(120, u'x') + QChar(0x00E9) + QString(59, u'y'));

    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {500, ""}, {503, R"({"error": "  \n "})"}, {404, "404 page not found"}, {400, R"({"message": "x"})"},
             {500, R"({"error": 5})"}})
    {
        server->reply("GET", "/api/version", status, body);
        EXPECT_EQ(localErrorCase(awaitOutcome(client.fetchVersion())), Case::serviceUnavailable) << body;
    }

    server->reply("GET", "/api/version", 200, "Ollama is running");
    EXPECT_TRUE(errorAs<DecodingError>(awaitOutcome(client.fetchVersion()).error));
}

TEST_F(OllamaClient, RedirectsAreNeverFollowed)
{
    CountingListener elsewhere;
    ASSERT_TRUE(elsewhere.listening) << "port 11435 is taken";
    server->on("GET", "/api/version", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://127.0.0.1:11435/api/version", 302);
    });
    server->on("POST", "/api/show", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://127.0.0.1:11435/api/show", 307);
    });
    EXPECT_EQ(localErrorCase(awaitOutcome(client.fetchVersion())), Case::serviceUnavailable);
    EXPECT_EQ(localErrorCase(awaitOutcome(client.showModel("gemma3:4b"))), Case::serviceUnavailable);
    settle();
    EXPECT_EQ(elsewhere.connections, 0);

    // A redirect that carries an error text is still only an answer, with that text.
    server->on("GET", "/api/version", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://127.0.0.1:11435/api/version", 301);
        response.set_content(R"({"error":"moved"})", "application/json");
    });
    const auto serverError = errorAs<OllamaServiceError>(awaitOutcome(client.fetchVersion()).error);
    ASSERT_TRUE(serverError);
    EXPECT_EQ(serverError->message(), "moved");
    settle();
    EXPECT_EQ(elsewhere.connections, 0);
}

TEST_F(OllamaClient, UsesNoProxyNoCookiesAndNoCache)
{
    CountingListener proxy;
    ASSERT_TRUE(proxy.listening) << "port 11435 is taken";
    const QNetworkProxy previous = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 11435));

    int served = 0;
    server->on("GET", "/api/version", [&served](const httplib::Request&, httplib::Response& response) {
        ++served;
        response.set_header("Set-Cookie", "session=abc; Path=/");
        response.set_header("Cache-Control", "max-age=3600");
        response.set_content(R"({"version":")" + std::to_string(served) + R"("})", "application/json");
    });
    const auto first = awaitOutcome(client.fetchVersion());
    const auto second = awaitOutcome(client.fetchVersion());
    QNetworkProxy::setApplicationProxy(previous);

    ASSERT_FALSE(first.error);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(*first.value, "1");
    EXPECT_EQ(*second.value, "2");  // not served from a cache
    settle();
    EXPECT_EQ(proxy.connections, 0);
    for (const auto& request : server->received()) {
        EXPECT_FALSE(request.hasHeader("Cookie"));
        EXPECT_FALSE(request.hasHeader("Proxy-Connection"));
        EXPECT_FALSE(request.hasHeader("Proxy-Authorization"));
        EXPECT_FALSE(request.hasHeader("Authorization"));
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    }
}

TEST_F(OllamaClient, AServerThatNeverAnswersTimesOut)
{
    FakeOllamaServer* fake = server.get();
    server->on("GET", "/api/version", [fake](const httplib::Request&, httplib::Response& response) {
        fake->waitForRelease(std::chrono::seconds(20));
        response.set_content(R"({"version":"late"})", "application/json");
    });
    OllamaRequestTimeouts shortened;
    shortened.version = std::chrono::milliseconds(400);
    OllamaLocalClient impatient(OllamaLocalClient::defaultBaseURL(), shortened);
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(localErrorCase(awaitOutcome(impatient.fetchVersion())), Case::serviceUnavailable);
    EXPECT_GE(elapsed.elapsed(), 350);
    EXPECT_LT(elapsed.elapsed(), 5000);
}

TEST_F(OllamaClient, RefusesEveryBaseAddressButTheLoopbackEndpointBeforeConnecting)
{
    server->serveModels({{"models", {tagEntry("gemma3:4b")}}}, {{"gemma3:4b", showAnswer({"vision"})}});
    for (const char* base : {"http://localhost:11434", "http://127.0.0.1:11434@example.com:11434",
                             "http://0.0.0.0:11434", "https://127.0.0.1:11434", "http://127.0.0.1:11435"}) {
        OllamaLocalClient elsewhere{QUrl(base)};
        EXPECT_EQ(localErrorCase(awaitOutcome(elsewhere.fetchVersion())), Case::invalidLoopbackEndpoint) << base;
        EXPECT_EQ(localErrorCase(awaitOutcome(elsewhere.listModels())), Case::invalidLoopbackEndpoint) << base;
        EXPECT_EQ(localErrorCase(awaitOutcome(elsewhere.showModel("gemma3:4b"))), Case::invalidLoopbackEndpoint);
        EXPECT_EQ(localErrorCase(awaitOutcome(elsewhere.pullModel("gemma3:4b"))), Case::invalidLoopbackEndpoint);
        EXPECT_EQ(localErrorCase(awaitOutcome(elsewhere.generateDescription(drawnImage(), "gemma3:4b",
                                                                            standardOptions(), VisionEvidence()))),
                  Case::invalidLoopbackEndpoint);
        EXPECT_THROW(elsewhere.endpointURL("api/show"), LocalModelError);
    }
    EXPECT_TRUE(server->received().empty());

    // The performer checks each request itself, whatever the client's base address.
    const auto direct = awaitOutcome(client.performRequest(
        {QUrl("http://localhost:11434/api/version"), "GET", {}, std::chrono::seconds(3)}, 100));
    EXPECT_EQ(localErrorCase(direct), Case::invalidLoopbackEndpoint);
    EXPECT_TRUE(server->received().empty());

    EXPECT_EQ(OllamaLocalClient(QUrl("http://127.0.0.1:11434/")).endpointURL("api/show"),
              QUrl("http://127.0.0.1:11434/api/show"));
    EXPECT_EQ(client.endpointURL("api/generate").toString(), "http://127.0.0.1:11434/api/generate");
}

TEST_F(OllamaClient, ListsLocalModelsConfirmedByShowSortedLikeAFileBrowser)
{
    std::atomic<int> inFlight = 0;
    std::atomic<int> mostInFlight = 0;
    const json tags = {{"models",
                        {
                            tagEntry("llava:13b", {{"size", 8000000000LL}, {"capabilities", json::array()}}),
                            tagEntry("gemma3:12b", {{"capabilities", {"completion", "vision"}}}),
                            tagEntry("Gemma3:4b", {{"details", {{"parameter_size", "4.3B"},
                                                                {"quantization_level", "Q4_K_M"}}}}),
                            tagEntry("llava:7b", {{"details", nullptr}, {"size", 4700000000LL}}),
                            tagEntry("llava:7b", {{"size", 1}}),
                            tagEntry("gpt-oss:120b-cloud"),
                            tagEntry("kimi:cloud"),
                            tagEntry("remote-tag", {{"remote_model", "x"}}),
                            tagEntry("remote-show"),
                            tagEntry("broken-show"),
                            tagEntry("bad name"),
                            tagEntry("-flag"),
                        }}};
    server->replyJSON("GET", "/api/tags", 200, tags);
    const std::map<std::string, json> shows{
        {"llava:13b", showAnswer({"completion", "vision"})},
        {"gemma3:12b", showAnswer({"completion"})},
        {"Gemma3:4b", showAnswer({"completion", "vision"})},
        {"llava:7b", showAnswer({"completion"})},
        {"remote-show", {{"capabilities", {"vision"}}, {"remote_host", "https://ollama.com:443"}}},
        {"broken-show", {{"capabilities", "vision"}}},
    };
    server->on("POST", "/api/show", [&](const httplib::Request& request, httplib::Response& response) {
        mostInFlight = std::max(mostInFlight.load(), ++inFlight);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        const std::string name = json::parse(request.body).value("model", "");
        if (name == "broken-show") {
            response.status = 500;
            response.set_content(R"({"error":"boom"})", "application/json");
        } else {
            response.set_content(shows.at(name).dump(), "application/json");
        }
        --inFlight;
    });

    const auto outcome = awaitOutcome(client.listModels());
    ASSERT_FALSE(outcome.error) << describeOutcomeError(outcome.error);
    QStringList names;
    for (const OllamaModel& model : *outcome.value)
        names.append(model.name);
    EXPECT_EQ(names, (QStringList{"Gemma3:4b", "gemma3:12b", "llava:7b", "llava:13b"}));

    const QList<OllamaModel>& models = *outcome.value;
    EXPECT_EQ(models[0], (OllamaModel{"Gemma3:4b", std::nullopt, "4.3B", "Q4_K_M", {"completion", "vision"}}));
    EXPECT_EQ(models[1].capabilities, (QSet<QString>{"completion", "vision"}));  // the list's own capabilities
    EXPECT_EQ(models[2], (OllamaModel{"llava:7b", 4700000000LL, std::nullopt, std::nullopt, {"completion"}}));
    EXPECT_EQ(models[3].capabilities, (QSet<QString>{"completion", "vision"}));  // empty list: the show answer's

    EXPECT_EQ(mostInFlight.load(), 1);
    std::vector<std::string> shown;
    for (const auto& request : server->received("/api/show"))
        shown.push_back(json::parse(request.body).at("model"));
    EXPECT_EQ(shown, (std::vector<std::string>{"llava:13b", "gemma3:12b", "Gemma3:4b", "llava:7b", "remote-show",
                                               "broken-show"}));
}

TEST_F(OllamaClient, ModelListOf256IsProcessedAndOf257Refused)
{
    for (int count : {256, 257}) {
        json models = json::array();
        std::map<std::string, json> shows;
        for (int i = 0; i < count; ++i) {
            const std::string name = "m" + std::to_string(i) + ":latest";
            models.push_back(tagEntry(name));
            shows[name] = showAnswer({"completion"});
        }
        server->replyJSON("GET", "/api/tags", 200, {{"models", models}});
        server->showModels(shows);
        server->clearReceived();
        const auto outcome = awaitOutcome(client.listModels());
        if (count == 256) {
            ASSERT_FALSE(outcome.error);
            ASSERT_EQ(outcome.value->size(), 256);
            EXPECT_EQ(outcome.value->at(2).name, "m2:latest");
            EXPECT_EQ(outcome.value->at(10).name, "m10:latest");
        } else {
            EXPECT_EQ(localErrorCase(outcome), Case::invalidResponse);
            EXPECT_TRUE(server->received("/api/show").empty());
        }
    }
}

TEST_F(OllamaClient, MalformedModelListsFailWithTheDecodingError)
{
    for (const char* body : {R"({"models":[{"name":"a","size":1.5}]})", R"({"models":[{"name":"a","size":"12"}]})",
                             R"({"tags":[]})", "[]", "{", ""}) {
        server->reply("GET", "/api/tags", 200, body);
        EXPECT_TRUE(errorAs<DecodingError>(awaitOutcome(client.listModels()).error)) << body;
    }
}

TEST_F(OllamaClient, ListingStopsAtTheNextEntryOnceCancelled)
{
    std::stop_source stopSource;
    server->replyJSON("GET", "/api/tags", 200,
                      {{"models", {tagEntry("a:1"), tagEntry("b:1"), tagEntry("c:1")}}});
    // The stop comes from the server's thread while the first show request is answered.
    server->on("POST", "/api/show", [&stopSource](const httplib::Request&, httplib::Response& response) {
        stopSource.request_stop();
        response.set_content(showAnswer({"vision"}).dump(), "application/json");
    });
    const auto outcome = awaitOutcome(client.listModels(stopSource.get_token()));
    EXPECT_TRUE(errorAs<CancellationError>(outcome.error));
    EXPECT_EQ(server->received("/api/show").size(), 1u);
}

TEST_F(OllamaClient, GeneratesWithOneJPEGAndTheExactRequestBody)
{
    server->serveModels({{"models", {tagEntry("gemma3:4b")}}}, {{"gemma3:4b", showAnswer({"completion", "vision"})}},
                        "```\nAlt text: \u201CA red square on a blue field.\u201D\n```");
    VisionEvidence evidence;
    evidence.dominantColorHex = "#5A8CD2";
    evidence.kinds.insert(EvidenceKind::dominantColor);
    const NormalizedImage image = drawnImage(320, 200);

    const auto outcome = awaitOutcome(client.generateDescription(image, "gemma3:4b", standardOptions(), evidence));
    ASSERT_FALSE(outcome.error) << describeOutcomeError(outcome.error);
    EXPECT_EQ(outcome.value->outputText, "A red square on a blue field.");
    EXPECT_EQ(outcome.value->composerKind, ComposerKind::ollama);

    const auto shows = server->received("/api/show");
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].json(), (json{{"model", "gemma3:4b"}}));
    const auto generates = server->received("/api/generate");
    ASSERT_EQ(generates.size(), 1u);
    const auto& request = generates[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.hasHeader("Cookie"));
    const json body = request.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"images", "keep_alive", "model", "options", "prompt", "stream", "think"}));
    EXPECT_EQ(body["model"], "gemma3:4b");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["think"], false);
    EXPECT_EQ(body["keep_alive"], "10m");
    EXPECT_EQ(body["options"], (json{{"temperature", 0.15}, {"num_predict", 320}}));
    EXPECT_EQ(QString::fromStdString(body["prompt"]), buildLocalModelPrompt(standardOptions(), evidence));
    ASSERT_EQ(body["images"].size(), 1u);
    const std::string base64 = body["images"][0];
    EXPECT_EQ(base64.find('\n'), std::string::npos);
    const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(base64),
                                                   QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(jpeg.startsWith("\xFF\xD8\xFF"));
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(jpeg, "JPEG"));
    EXPECT_EQ(decoded.size(), QSize(320, 200));
    // Quality 0.88 keeps the colours: the middle is still the red square.
    const QColor centre = decoded.pixelColor(160, 130);
    EXPECT_NEAR(centre.red(), 200, 12);
    EXPECT_NEAR(centre.blue(), 30, 12);
}

TEST_F(OllamaClient, GenerateRefusesInvalidRemoteAndBlindModels)
{
    server->serveModels({{"models", json::array()}},
                        {{"x:cloud", showAnswer({"vision"})},
                         {"remote:1", {{"capabilities", {"vision"}}, {"remote_model", "big"}}},
                         {"text:1", showAnswer({"completion"})},
                         {"none:1", json::object()},
                         {"gemma3:4b", showAnswer({"vision"})}});
    const auto generate = [&](const QString& name) {
        return awaitOutcome(client.generateDescription(drawnImage(), name, standardOptions(), VisionEvidence()));
    };
    EXPECT_EQ(localErrorCase(generate("bad name")), Case::modelNotInstalled);
    EXPECT_TRUE(server->received().empty());
    EXPECT_EQ(localErrorCase(generate("x:cloud")), Case::remoteModelNotAllowed);
    EXPECT_EQ(server->received("/api/show").size(), 1u);
    EXPECT_EQ(localErrorCase(generate("remote:1")), Case::remoteModelNotAllowed);
    EXPECT_EQ(localErrorCase(generate("text:1")), Case::noVisionModel);
    EXPECT_EQ(localErrorCase(generate("none:1")), Case::noVisionModel);
    EXPECT_TRUE(errorAs<OllamaServiceError>(generate("missing:1").error));
    EXPECT_TRUE(server->received("/api/generate").empty());

    // The generate answer itself may reveal a remote model.
    server->replyJSON("POST", "/api/generate", 200, {{"response", "A cat."}, {"remote_host", "https://ollama.com"}});
    EXPECT_EQ(localErrorCase(generate("gemma3:4b")), Case::remoteModelNotAllowed);

    server->replyJSON("POST", "/api/generate", 200, {{"response", "A cat on a mat."}, {"error", " \n"}});
    const auto blankError = generate("gemma3:4b");
    ASSERT_FALSE(blankError.error);
    EXPECT_EQ(blankError.value->outputText, "A cat on a mat.");

    server->replyJSON("POST", "/api/generate", 200, {{"response", "A cat."}, {"error", "model runner crashed"}});
    const auto serverError = errorAs<OllamaServiceError>(generate("gemma3:4b").error);
    ASSERT_TRUE(serverError);
    EXPECT_EQ(serverError->message(), "model runner crashed");

    for (const json& empty : {json{{"done", true}}, json{{"response", "  "}}, json{{"response", "\"\""}}}) {
        server->replyJSON("POST", "/api/generate", 200, empty);
        EXPECT_EQ(localErrorCase(generate("gemma3:4b")), Case::emptyOutput) << empty.dump();
    }

    NormalizedImage blank;
    EXPECT_EQ(localErrorCase(awaitOutcome(
                  client.generateDescription(blank, "gemma3:4b", standardOptions(), VisionEvidence()))),
              Case::invalidResponse);
}

TEST_F(OllamaClient, CancellingAGenerationAbortsTheRequestInFlight)
{
    FakeOllamaServer* fake = server.get();
    server->serveModels({{"models", json::array()}}, {{"gemma3:4b", showAnswer({"vision"})}});
    std::atomic<bool> sawDisconnect = false;
    server->on("POST", "/api/generate", [fake](const httplib::Request&, httplib::Response& response) {
        fake->waitForRelease(std::chrono::seconds(20));
        response.set_content(R"({"response":"too late"})", "application/json");
    });
    std::stop_source stopSource;
    QTimer::singleShot(300, [&stopSource] { stopSource.request_stop(); });
    QElapsedTimer elapsed;
    elapsed.start();
    const auto outcome = awaitOutcome(
        client.generateDescription(drawnImage(), "gemma3:4b", standardOptions(), VisionEvidence(), stopSource.get_token()));
    EXPECT_TRUE(errorAs<CancellationError>(outcome.error));
    EXPECT_LT(elapsed.elapsed(), 3000);
    EXPECT_EQ(server->received("/api/generate").size(), 1u);

    // Already cancelled: nothing is sent.
    server->clearReceived();
    EXPECT_TRUE(errorAs<CancellationError>(awaitOutcome(client.fetchVersion(stopSource.get_token())).error));
    EXPECT_TRUE(server->received().empty());
}

TEST_F(OllamaClient, PullsAndReportsTheOutcome)
{
    server->replyJSON("POST", "/api/pull", 200, {{"status", "success"}});
    const auto pulled = awaitOutcome(client.pullModel("gemma3:4b"));
    ASSERT_FALSE(pulled.error);
    EXPECT_TRUE(pulled.finished);
    const auto requests = server->received("/api/pull");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json(), (json{{"model", "gemma3:4b"}, {"stream", false}}));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    for (const json& answer : {json{{"status", "pulling manifest"}}, json::object(), json{{"status", "Success"}}}) {
        server->replyJSON("POST", "/api/pull", 200, answer);
        EXPECT_EQ(localErrorCase(awaitOutcome(client.pullModel("gemma3:4b"))), Case::invalidResponse) << answer.dump();
    }
    server->replyJSON("POST", "/api/pull", 200, {{"status", "success"}, {"error", "pull model manifest: file does not exist"}});
    const auto serverError = errorAs<OllamaServiceError>(awaitOutcome(client.pullModel("gemma3:4b")).error);
    ASSERT_TRUE(serverError);
    EXPECT_EQ(serverError->message(), "pull model manifest: file does not exist");

    server->clearReceived();
    EXPECT_EQ(localErrorCase(awaitOutcome(client.pullModel("-rf"))), Case::invalidResponse);
    EXPECT_TRUE(server->received().empty());
}

TEST(OllamaClientWithoutServer, UnreachableServerIsServiceUnavailable)
{
    // Binding the port for a moment proves that no real server listens there.
    {
        FakeOllamaServer probe;
        ASSERT_TRUE(probe.listening()) << probe.bindFailure();
    }
    OllamaLocalClient client;
    EXPECT_EQ(localErrorCase(awaitOutcome(client.fetchVersion())), Case::serviceUnavailable);
    EXPECT_EQ(localErrorCase(awaitOutcome(client.listModels())), Case::serviceUnavailable);
    EXPECT_EQ(localErrorCase(awaitOutcome(client.pullModel("gemma3:4b"))), Case::serviceUnavailable);
}

TEST(OllamaClientOverIPv6, TalksToTheIPv6Loopback)
{
    FakeOllamaServer server("::1");
    ASSERT_TRUE(server.listening()) << server.bindFailure();
    server.serveModels({{"models", {tagEntry("moondream:latest")}}}, {{"moondream:latest", showAnswer({"vision"})}});
    OllamaLocalClient client{QUrl("http://[::1]:11434")};
    const auto version = awaitOutcome(client.fetchVersion());
    ASSERT_FALSE(version.error);
    EXPECT_EQ(*version.value, "0.12.3");
    const auto models = awaitOutcome(client.listModels());
    ASSERT_FALSE(models.error);
    ASSERT_EQ(models.value->size(), 1);
    EXPECT_EQ(models.value->first().name, "moondream:latest");
}
