#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stand-in for a local Ollama server on the one address the client accepts, 127.0.0.1:11434
// (or [::1]:11434). It answers from scripted handlers on its own thread and records every
// request. When the port is taken (a real Ollama server, say) it does not listen, and
// `bindFailure()` says so: tests must never talk to a real server.
class FakeOllamaServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct Received {
        std::string method;
        std::string path;
        std::string body;
        httplib::Headers headers;

        nlohmann::json json() const { return nlohmann::json::parse(body); }
        bool hasHeader(const std::string& name) const;
        std::string header(const std::string& name) const;
    };

    static constexpr int port = 11434;

    explicit FakeOllamaServer(const std::string& host = "127.0.0.1");
    ~FakeOllamaServer();

    bool listening() const { return isListening; }
    std::string bindFailure() const;

    // Scripted answers by method and path ("GET", "/api/tags").
    void on(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, int status, std::string body);
    void replyJSON(const std::string& method, const std::string& path, int status, const nlohmann::json& body);
    // Answers POST /api/show from a table by model name; unknown names get a 404 with an error text.
    void showModels(std::map<std::string, nlohmann::json> shows);
    // A plain local server: the tags list as given, each model's show answer, and a generate
    // answer of `description`.
    void serveModels(const nlohmann::json& tags, std::map<std::string, nlohmann::json> shows,
                     const std::string& description = "A red bicycle leans against a brick wall.");

    std::vector<Received> received() const;
    std::vector<Received> received(const std::string& path) const;
    void clearReceived();

    // Handlers that hold a request open wait on this; it is set when the server stops.
    bool waitForRelease(std::chrono::milliseconds longest) const;
    void release();

private:
    void dispatch(const httplib::Request& request, httplib::Response& response);

    std::string host;
    httplib::Server server;
    std::thread thread;
    bool isListening = false;
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::vector<Received> requests;
    mutable std::condition_variable releasedCondition;
    bool released = false;
};

// A model entry of a tags answer.
nlohmann::json tagEntry(const std::string& name, nlohmann::json extra = nlohmann::json::object());
// A show answer with the given capabilities.
nlohmann::json showAnswer(std::vector<std::string> capabilities);
