#pragma once

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <memory>

// The network session of the Ollama client: nothing persisted, no cache, no cookies, no proxy
// of any kind, and redirects never followed (the redirect answer itself is the response).
// The manager belongs to the thread that calls this and is used only there.
std::unique_ptr<QNetworkAccessManager> makeLoopbackSession();

// The per-request half of the same policy, applied to every request the client sends.
void applyLoopbackPolicy(QNetworkRequest& request);
